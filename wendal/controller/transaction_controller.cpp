#include "wendal/controller/transaction_controller.h"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log/line_writer.h"
#include "core/log/log.h"
#include "core/text/six_decimals.h"
#include "core/web/binder.h"
#include "wendal/common/error_message.h"
#include "wendal/controller/setup.h"
#include "wendal/controller/token.h"
#include "wendal/dto/download_responses.h"
#include "wendal/dto/transaction.h"
#include "wendal/orvan/field_values.h"

namespace controller {

namespace {

constexpr std::string_view kModule = "controller-transaction";
// The download and confirmation traces carry the event controller's module name.
constexpr std::string_view kTraceModule = "controller-event";

// These limits apply when "limit" is absent or does not parse. They are not upper bounds: a number
// the caller sends goes to the service unchanged.
constexpr std::int32_t kDefaultListLimit = 200;
constexpr std::int32_t kDefaultLockLimit = 1000;

// Built on std::from_chars, which accepts a leading minus but no plus and skips no white space. So
// "+5" gives 5 and "-5" gives -5, while " 5" gives nullopt. For 32 bits "3000000000" also gives
// nullopt, and the callers then fall back to their default.
template <class T>
std::optional<T> parseQueryNumber(std::string_view text) {
  // A plus sign is allowed before the digits, but not before another sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // must be compared too: "12.5" stops at the point and is refused.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// maxEnd plus the whole seconds of the grace (rounded down), held within the 64-bit range.
std::int64_t extendedExpiry(std::int64_t maxEnd, std::chrono::nanoseconds grace) {
  // floor rounds towards minus infinity, unlike a duration_cast: 90.5 seconds become 90, and -1.5
  // seconds become -2.
  const std::int64_t graceSeconds = std::chrono::floor<std::chrono::seconds>(grace).count();
  std::int64_t sum = 0;
  // A sum can only overflow when both operands have the same sign, so the sign of the grace alone
  // tells which end of the range to hold to.
  if (__builtin_add_overflow(maxEnd, graceSeconds, &sum)) {
    return graceSeconds > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The schedule's transaction without a lock, under `id`. A schedule given as an rvalue gives up
// its texts instead of having them copied.
template <class S>
dto::Transaction transactionOf(S&& schedule, std::string id) {
  dto::Transaction transaction;
  transaction.ID = std::move(id);
  transaction.Operation = std::forward<S>(schedule).ScheduleOperation;
  transaction.Start = static_cast<std::int32_t>(schedule.TransStart);  // the low 32 bits
  transaction.End = static_cast<std::int32_t>(schedule.TransEnd);
  transaction.JobCard = std::forward<S>(schedule).JobCard;
  transaction.Longitude = schedule.Longitude;
  transaction.Latitude = schedule.Latitude;
  transaction.Radius = schedule.Radius;
  return transaction;
}

// Fills `lock` from the schedule's lock fields: id, serial, radio id and description; with
// `placed` also its position, as the lock perspective and the dynamic answer show it. Texts as
// transactionOf takes them.
template <class S>
void fillLock(dto::Lock& lock, S&& schedule, bool placed) {
  lock.ID = std::forward<S>(schedule).LockID.value_or("");
  lock.Serial = static_cast<std::int32_t>(schedule.LockSerialNo);
  lock.RfID = schedule.LockRFID;
  lock.Description = std::forward<S>(schedule).LockDescription;
  if (placed) {
    lock.Longitude = schedule.LockLongitude;
    lock.Latitude = schedule.LockLatitude;
  }
}

// The schedule's lock without its position.
std::shared_ptr<dto::Lock> lockOf(const orvan::Schedule& schedule) {
  auto lock = std::make_shared<dto::Lock>();
  fillLock(*lock, schedule, false);
  return lock;
}

// The schedule's lock with its position.
std::shared_ptr<dto::Lock> placedLockOf(const orvan::Schedule& schedule) {
  auto lock = std::make_shared<dto::Lock>();
  fillLock(*lock, schedule, true);
  return lock;
}

// The transaction id of the schedule at `position` of a page: its own, or a generated one.
std::string pageTransactionId(const orvan::Schedule& schedule, std::size_t position) {
  // The number is the zero-based index within the page, so the third schedule without an id gets
  // "deadbeef-2". Callers must use the one returned string for both the response and the cached
  // confirmation, otherwise the key could not confirm the entry.
  if (schedule.TransID) return *schedule.TransID;
  std::string generated = fmt::format("deadbeef-{}", position);
  LOG_DEBUG()
      .str("module", kTraceModule)
      .msg(fmt::format("Transaction ID was nil, generated one [{}]", generated));
  return generated;
}

web::Result answerNull(web::Context& c, int status) {
  return c.jsonBlob(status, "null");
}

// The outcome of a step that ended the request with `result`.
std::optional<web::Result> endedWith(web::Result result) {
  // in_place makes the outer optional hold a value whatever state the result itself is in. The
  // caller therefore sees the request as ended even when the error answer was written without
  // trouble.
  return std::optional<web::Result>(std::in_place, std::move(result));
}

}  // namespace

std::optional<std::int32_t> parseQueryInt32(std::string_view text) {
  return parseQueryNumber<std::int32_t>(text);
}

std::optional<std::int64_t> parseQueryInt64(std::string_view text) {
  return parseQueryNumber<std::int64_t>(text);
}

// What the page routes know once the platform has handed out the page.
struct transactionController::PageStart {
  std::string keyId;
  // Stays null unless startPage refreshed the token; the page routes copy it into their response
  // as it is.
  std::shared_ptr<shared::LoginResponse> session;
  std::vector<orvan::Schedule> schedules;
};

transactionController::transactionController(
    web::Server& e, web::Group& api, service::ITransactionService& transactionService,
    service::IKeyService& keyService, std::chrono::nanoseconds scheduleGrace, std::string secret,
    std::shared_ptr<TransactionCache> cache, bool logStateEvents)
    : e(e),
      api(api),
      transactionService(transactionService),
      keyService(keyService),
      scheduleGrace(scheduleGrace),
      secret(std::move(secret)),
      cache(std::move(cache)),
      logStateEvents(logStateEvents) {}

void transactionController::createRoutes() {
  // Each route holds the controller, which thereby lives as long as the server.
  auto self = shared_from_this();
  api.post("/transactions", [self](web::Context& c) { return self->confirmTransactions(c); });
  api.get("/transactions", [self](web::Context& c) { return self->getTransactions(c); });
  api.get("/transactions/lock/perspective",
          [self](web::Context& c) { return self->getTransactionsByLock(c); });
  api.get("/transactions/dynamic",
          [self](web::Context& c) { return self->getDynamicTransaction(c); });
}

std::optional<web::Result> transactionController::startPage(web::Context& c,
                                                            std::int32_t defaultLimit,
                                                            bool printMaxEnd, PageStart& start) {
  start.keyId = getKeyId(c);
  const std::int32_t offset = parseQueryInt32(c.queryParam("offset")).value_or(0);
  const std::int32_t limit = parseQueryInt32(c.queryParam("limit")).value_or(defaultLimit);

  const auto [maxEnd, maxEndError] = transactionService.GetMaxEndTransaction(start.keyId);
  if (maxEndError) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not retrieve max transaction for key [{}]. [{}]", start.keyId,
                         service::ErrorText(maxEndError)));
    return endedWith(answerNull(c, 500));
  }

  // A token that would run out before the key's last schedule has ended is extended.
  if (maxEnd.MaxEnd) {
    if (printMaxEnd) logging::writeStandardOutput(fmt::format("Max end time {}\n", *maxEnd.MaxEnd));
    const std::int64_t extended = extendedExpiry(*maxEnd.MaxEnd, scheduleGrace);
    if (getExp(c) < extended) {
      auto [session, refreshError] = refreshSession(c, secret, extended);
      if (refreshError) {
        LOG_ERROR()
            .str("module", kModule)
            .msg(fmt::format("Could not refresh session token. [{}]", refreshError->text()));
      } else {
        start.session = std::make_shared<shared::LoginResponse>(std::move(session));
      }
    }
  }

  auto [schedules, pageError] = transactionService.GetTransactions(start.keyId, offset, limit);
  if (pageError) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not retrieve transactions. [{}]", service::ErrorText(pageError)));
    if (service::IsKeyNotActive(pageError)) {
      return endedWith(
          c.json(418, common::ErrorMessage{"ZARQ_KEY_SUSPENDED", "your key is suspended"}));
    }
    return endedWith(answerNull(c, 500));
  }
  start.schedules = std::move(schedules);

  if (offset == 0) {
    LOG_DEBUG()
        .str("module", kTraceModule)
        .msg(fmt::format("Key [{}] requesting transactions...putting in pending state",
                         start.keyId));
    keyService.UpdateTransactionStatus(start.keyId, std::string(orvan::kTransactionStatusPending));
  }
  return std::nullopt;
}

bool transactionController::replacePendingPage(
    const TransactionCache::KeyLock& held,
    const std::vector<transactionConfirmation>& confirmations) {
  // A new page replaces the old file in one rename, so the key is never seen without its
  // pending page; only an empty page leaves it without one. An old page that cannot be removed
  // stays until it expires; the empty page hands out nothing to confirm.
  if (confirmations.empty()) {
    cache->remove(held);
    return true;
  }
  // A key id that names no file never has a pending page: its page goes out unrecorded.
  return cache->write(held, confirmations) || !isCacheFileName(held.keyId());
}

web::Result transactionController::getTransactions(web::Context& c) {
  PageStart start;
  if (auto answered = startPage(c, kDefaultListLimit, false, start)) return *answered;

  dto::TransactionResponse response;
  response.Session = start.session;
  // The position trace lines of the whole page, written at once after the cache is updated.
  std::string trace;
  bool recorded = false;
  {
    const TransactionCache::KeyLock held = cache->lock(start.keyId);
    std::vector<transactionConfirmation> confirmations;
    for (std::size_t position = 0; position < start.schedules.size(); ++position) {
      const orvan::Schedule& schedule = start.schedules[position];
      dto::Transaction transaction = transactionOf(schedule, pageTransactionId(schedule, position));
      transaction.Lock = lockOf(schedule);
      confirmations.push_back({transaction.Lock->ID, transaction.ID});
      if (schedule.Longitude) {
        trace += "Longitude [";
        text::appendSixDecimals(trace, *schedule.Longitude);
        trace += "]\n";
        if (schedule.Latitude) {
          trace += "Latitude [";
          text::appendSixDecimals(trace, *schedule.Latitude);
          trace += "]\n";
        }
      }
      response.Transactions.push_back(std::move(transaction));
    }
    recorded = replacePendingPage(held, confirmations);
  }
  if (!recorded) return answerNull(c, 500);
  if (!trace.empty()) logging::writeStandardOutput(trace);
  return c.json(200, response);
}

web::Result transactionController::getTransactionsByLock(web::Context& c) {
  PageStart start;
  if (auto answered = startPage(c, kDefaultLockLimit, true, start)) return *answered;

  dto::LockTransactionResponse response;
  response.Session = start.session;
  bool recorded = false;
  {
    const TransactionCache::KeyLock held = cache->lock(start.keyId);
    std::vector<transactionConfirmation> confirmations;
    // Locks in the order their first schedule came; each lock's fields from that schedule.
    std::map<std::string, std::shared_ptr<dto::Lock>, std::less<>> byLockId;
    for (std::size_t position = 0; position < start.schedules.size(); ++position) {
      const orvan::Schedule& schedule = start.schedules[position];
      dto::Transaction transaction = transactionOf(schedule, pageTransactionId(schedule, position));
      const std::string lockId = schedule.LockID.value_or("");
      confirmations.push_back({lockId, transaction.ID});
      auto& lock = byLockId[lockId];
      if (!lock) {
        lock = placedLockOf(schedule);
        response.Locks.push_back(lock);
      }
      lock->Transactions.push_back(std::move(transaction));
    }
    recorded = replacePendingPage(held, confirmations);
  }
  if (!recorded) return answerNull(c, 500);
  return c.json(200, response);
}

web::Result transactionController::getDynamicTransaction(web::Context& c) {
  const std::string keyId = getKeyId(c);
  const std::int64_t rfId = parseQueryInt64(c.queryParam("rfId")).value_or(0);

  auto [schedule, error] = transactionService.GetDynamicTransaction(keyId, rfId);
  if (error) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not retrieve max transaction for key [{}]. [{}]", keyId,
                         service::ErrorText(error)));
    return answerNull(c, 500);
  }

  // The schedule is not needed afterwards: the answer takes its texts over.
  dto::DynamicResponse response;
  if (schedule) {
    dto::Lock& lock = response.Lock.emplace();
    std::string id = std::move(schedule->TransID).value_or("");
    lock.Transactions.push_back(transactionOf(std::move(*schedule), std::move(id)));
    fillLock(lock, std::move(*schedule), true);
  }
  return c.json(200, response);
}

web::Result transactionController::confirmTransactions(web::Context& c) {
  const std::string keyId = getKeyId(c);

  std::vector<transactionConfirmation> confirmed;
  if (web::Result refused = web::bind(c, confirmed)) {
    LOG_ERROR()
        .str("module", kTraceModule)
        .msg(fmt::format("Could not bind transaction confirmation request body. [{}]",
                         refused->text()));
    return refused;
  }

  bool allConfirmed = false;
  bool recorded = false;
  {
    const TransactionCache::KeyLock held = cache->lock(keyId);
    std::vector<transactionConfirmation> pending = cache->read(held);
    // Each confirmation takes away at most one entry: the last one equal to it.
    for (const transactionConfirmation& confirmation : confirmed) {
      for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) {
        if (*entry == confirmation) {
          pending.erase(std::next(entry).base());
          break;
        }
      }
    }
    if (pending.empty()) {
      LOG_DEBUG()
          .str("module", kTraceModule)
          .msg(fmt::format("All transactions confirmed for key [{}]", keyId));
      allConfirmed = true;
      recorded = cache->remove(held);
    } else {
      // Also when nothing matched: the rewrite starts the page's minute again.
      recorded = cache->write(held, pending);
    }
  }
  // The platform hears only what the file holds: a file left as it was confirms nothing.
  if (!recorded) return answerNull(c, 500);
  // The platform is called with the key's file let go, as on the download path: a slow platform
  // must not hold up the expiry pass or the key's next request.
  if (allConfirmed) {
    keyService.UpdateTransactionStatus(keyId, std::string(orvan::kTransactionStatusUpdated));
    if (logStateEvents) keyService.TransactionDownloaded(keyId, true);
  }
  return c.jsonBlob(200, "true");
}

std::shared_ptr<TransactionCache> SetupTransactionController(
    web::Server& e, web::Group& api, const common::Config& config,
    service::ITransactionService& transactionService, service::IKeyService& keyService) {
  auto cache = std::make_shared<TransactionCache>(transactionCacheDirectory(config.App.DataDir),
                                                  keyService, config.App.LogStateEvents);
  std::make_shared<transactionController>(e, api, transactionService, keyService,
                                          config.App.ScheduleGrace, config.JWT.Secret, cache,
                                          config.App.LogStateEvents)
      ->createRoutes();
  cache->createDirectory();
  cache->startExpiryTask();
  return cache;
}

}  // namespace controller
