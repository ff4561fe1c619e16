#include "strell/http_service_pool.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/http/url.h"
#include "core/log/log.h"
#include "core/text/ascii.h"

namespace strell {
namespace {

constexpr std::string_view kModule = "http-service-pool";
// A request answered 401 is tried this often in all, with a new login before each further try.
constexpr int kMaxTries = 3;
// Connection set-up is bounded even when the exchange as a whole is not.
constexpr std::chrono::seconds kConnectTimeout{30};

const char* methodOf(RequestKind kind) {
  switch (kind) {
    case RequestKind::Get:
      return "GET";
    case RequestKind::Post:
      return "POST";
    case RequestKind::Put:
      return "PUT";
    case RequestKind::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the four enumerators; labelOf falls back the same way.
  return "GET";
}

// The kind's label in the send-failure record.
const char* labelOf(RequestKind kind) {
  switch (kind) {
    case RequestKind::Get:
      return "get";
    case RequestKind::Post:
      return "post";
    case RequestKind::Put:
      return "put";
    case RequestKind::Delete:
      return "delete";
  }
  return "get";
}

// A URL as records show it: without the credentials a user-info part or a query may carry.
std::string shownUrl(std::string_view url) {
  return http::withoutUserInfo(http::withoutQuery(url));
}

// `text` with every occurrence of `url` in the form records show.
std::string withUrlShown(std::string text, const std::string& url, const std::string& shown) {
  if (shown == url) return text;
  for (std::size_t at = text.find(url); at != std::string::npos;
       at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

// How a failed send reads: the operation, the URL as records show it and the transport's words,
// e.g. Get "http://host/path": Couldn't connect to server.
std::string sendFailureText(RequestKind kind, const std::string& url, std::string transportText) {
  const std::string shown = shownUrl(url);
  return fmt::format("{} \"{}\": {}", text::methodWord(methodOf(kind)), shown,
                     withUrlShown(std::move(transportText), url, shown));
}

// Rounds up, so a positive timeout never turns into the 0 that stands for a zero or negative
// setting: 1 ns gives 1 ms, and 1,500,000 ns gives 2 ms.
std::chrono::milliseconds exchangeTimeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

// An answer made by the pool itself, with empty body and headers: 513 when the request could not
// be built, 514 when it could not be queued or sent or got no reply.
std::shared_ptr<IWebResponse> poolError(std::int64_t code) {
  return std::make_shared<ServiceError>(code, std::string(), HeaderMap());
}

// A creation that failed with `what`.
CreatedPool failedPool(const char* what) noexcept {
  CreatedPool failed;
  try {
    failed.error = what;
  } catch (...) {
    failed.error = "out of memory";  // short enough to need no allocation
  }
  return failed;
}

}  // namespace

CreatedPool CreateHttpServicePool(HttpSettings settings,
                                  std::shared_ptr<ILoginProvider> loginProvider) {
  const std::size_t workers = settings.Max < 1 ? 1 : static_cast<std::size_t>(settings.Max);
  try {
    return CreatedPool{std::shared_ptr<HttpServicePool>(new HttpServicePool(
                           std::move(settings), std::move(loginProvider), workers)),
                       std::string()};
  } catch (const std::exception& e) {  // no thread or no memory for this many workers
    return failedPool(e.what());
  } catch (...) {
    return failedPool("unknown exception");
  }
}

HttpServicePool::HttpServicePool(HttpSettings settings,
                                 std::shared_ptr<ILoginProvider> loginProvider, std::size_t workers)
    : Settings(std::move(settings)),
      loginProvider_(std::move(loginProvider)),
      urlCheck_(Settings.URL),
      work_(workers > SIZE_MAX / 4 ? SIZE_MAX : 4 * workers) {
  try {
    workers_.reserve(workers);
    for (std::size_t i = 1; i <= workers; ++i) {
      const auto worker = static_cast<std::int64_t>(i);
      LOG_DEBUG().str("module", kModule).msg(fmt::format("Starting HTTP pool worker [{}]", worker));
      workers_.emplace_back([this, worker] { httpServicePoolWorkerRun(worker); });
    }
  } catch (...) {
    // The workers started so far use this pool: they stop before its parts go.
    work_.close();
    for (std::thread& started : workers_) started.join();
    throw;
  }
}

HttpServicePool::~HttpServicePool() {
  // Closing comes first, since it is what ends the workers' wait in pop; requests already queued
  // are still served. The joins must finish before the members the workers use are destroyed, and
  // a std::thread destroyed while joinable would end the program.
  work_.close();
  for (std::thread& worker : workers_) worker.join();
}

std::shared_ptr<IWebResponse> HttpServicePool::Get(std::string path, RequestHeaders headers) {
  return call(std::make_shared<GetRequest>(std::move(headers), std::move(path)));
}

std::shared_ptr<IWebResponse> HttpServicePool::Post(std::string path,
                                                    std::optional<std::string> data,
                                                    RequestHeaders headers) {
  return call(std::make_shared<PostRequest>(std::move(headers), std::move(path), std::move(data)));
}

std::shared_ptr<IWebResponse> HttpServicePool::Put(std::string path,
                                                   std::optional<std::string> data,
                                                   RequestHeaders headers) {
  return call(std::make_shared<PutRequest>(std::move(headers), std::move(path), std::move(data)));
}

std::shared_ptr<IWebResponse> HttpServicePool::Delete(std::string path, RequestHeaders headers) {
  return call(std::make_shared<DeleteRequest>(std::move(headers), std::move(path)));
}

std::shared_ptr<IWebResponse> HttpServicePool::call(std::shared_ptr<IWebRequest> request) {
  // The caller keeps its own hold on the record: the worker drops its hold once it has answered.
  if (!work_.push(request)) return poolError(514);  // the pool is being destroyed
  std::optional<std::shared_ptr<IWebResponse>> answer = request->Response().pop();
  return answer && *answer ? std::move(*answer) : poolError(514);
}

void HttpServicePool::httpServicePoolWorkerRun(std::int64_t worker) {
  WorkerState state;
  try {
    LOG_DEBUG()
        .str("module", kModule)
        .num("queskWorkerID", worker)
        .msg(fmt::format("Running worker {} {}", worker, static_cast<const void*>(&work_)));
  } catch (...) {
    // A start record without memory to write it is not worth the worker.
  }
  while (std::optional<std::shared_ptr<IWebRequest>> request = work_.pop()) {
    // The worker's hold on the record, and with it on the reply queue, ends after the reply is
    // given.
    (*request)->Response().push(serveCaught(*request, worker, state));
  }
}

std::shared_ptr<IWebResponse> HttpServicePool::serveCaught(
    const std::shared_ptr<IWebRequest>& record, std::int64_t worker, WorkerState& state) noexcept {
  const IWebRequest& request = *record;
  try {
    const char* what = "unknown exception";
    std::string text;
    try {
      if (!state.exchange) state.exchange.emplace();
      return serve(record, worker, *state.exchange, state.outgoing);
    } catch (const std::exception& e) {
      text = e.what();
      what = text.c_str();
    } catch (...) {
    }
    // The exception may have left the handle mid-exchange: the next request starts afresh.
    state.exchange.reset();
    const std::string url = urlOf(request);
    LOG_ERROR()
        .str("module", kModule)
        .num("queskWorkerID", worker)
        .msg(fmt::format("Request to [{}] failed with an exception. [{}]", shownUrl(url),
                         withUrlShown(what, url, shownUrl(url))));
    return poolError(514);
  } catch (...) {
    // Not even the record or the reply could be made: the caller answers 514 itself.
    return nullptr;
  }
}

std::shared_ptr<IWebResponse> HttpServicePool::serve(const std::shared_ptr<IWebRequest>& record,
                                                     std::int64_t worker,
                                                     http::CurlExchange& exchange,
                                                     http::Request& outgoing) {
  const IWebRequest& request = *record;
  for (int attempt = 1;; ++attempt) {
    if (loginProvider_) loginGate(worker);
    // The URL goes into the outgoing request; the rare records that show it form it again.
    if (std::optional<std::string> buildFailure = buildRequest(request, outgoing)) {
      LOG_ERROR()
          .str("module", kModule)
          .num("queskWorkerID", worker)
          .msg(fmt::format("Could not create {} request. [{}]", methodOf(request.Kind()),
                           *buildFailure));
      return poolError(513);
    }

    http::Result answer = exchange.perform(outgoing);
    if (!answer.answered()) {
      LOG_ERROR()
          .str("module", kModule)
          .num("queskWorkerID", worker)
          .msg(fmt::format("Could not 'do' request @ [{}]. [{}]", labelOf(request.Kind()),
                           sendFailureText(request.Kind(), urlOf(request), answer.error->text)));
      return poolError(514);
    }

    // A body cut off by the time-out or a broken connection counts with the bytes received.
    const int status = answer.status;
    if (status >= 200 && status <= 210) {
      return BaseRequest::Answer(record, std::move(answer.body), status, std::move(answer.headers));
    }
    if (status == 401) {
      LOG_ERROR()
          .str("module", kModule)
          .num("queskWorkerID", worker)
          .msg(fmt::format("Unauthorized response received. Invalidating loginProvider if "
                           "present. [{}] - Response body [{}]",
                           shownUrl(urlOf(request)), answer.body));
      if (loginProvider_ && attempt < kMaxTries) {
        std::lock_guard lock(authLock_);
        loginProvider_->Unauthorized();
        continue;
      }
      return BaseRequest::Answer(record, std::move(answer.body), status, std::move(answer.headers));
    }
    if (status == 404) {
      LOG_DEBUG()
          .str("module", kModule)
          .msg(fmt::format("{} - Resource @ [{}] not found", worker, shownUrl(urlOf(request))));
      return BaseRequest::Answer(record, std::move(answer.body), status, std::move(answer.headers));
    }
    LOG_ERROR()
        .str("module", kModule)
        .num("queskWorkerID", worker)
        .msg(fmt::format("Response to [{}] NOT successful. Response body [{}]",
                         shownUrl(urlOf(request)), answer.body));
    return std::make_shared<ServiceError>(status, std::move(answer.body),
                                          std::move(answer.headers));
  }
}

// Returns at once while a login is held. Requires a non-null provider, which serve checks before
// calling.
void HttpServicePool::loginGate(std::int64_t worker) {
  {
    std::lock_guard lock(authLock_);
    if (loginProvider_->Authenticated()) return;
  }
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("{} - Login required for this pool. Attempting now.", worker));
  std::lock_guard lock(authLock_);
  // The lock was free during the log call, so another worker may have logged in meanwhile; looking
  // again avoids a second login.
  if (loginProvider_->Authenticated()) {
    LOG_DEBUG()
        .str("module", kModule)
        .msg(fmt::format("{} - Already authenticated. We can continue.", worker));
    return;
  }
  // Runs under the lock, so other workers wait for this login rather than start their own. The
  // outcome is not examined here: the request goes out either way, and a 401 leads to the next
  // try.
  loginProvider_->Login(Settings.Username, Settings.Password);
}

std::string HttpServicePool::urlOf(const IWebRequest& request) const {
  std::string url;
  url.reserve(Settings.URL.size() + request.Path().size());
  url.append(Settings.URL).append(request.Path());
  return url;
}

std::optional<std::string> HttpServicePool::buildRequest(const IWebRequest& request,
                                                         http::Request& outgoing) {
  // Every field back to its default, whatever the previous request or its login left in it; only
  // the storage of the URL and of the header lines is kept, to be written over.
  std::string url = std::move(outgoing.url);
  std::vector<std::pair<std::string, std::string>> lines = std::move(outgoing.headers);
  outgoing = http::Request();
  url.assign(Settings.URL).append(request.Path());
  if (std::optional<std::string> fault = urlCheck_(url)) {
    return fmt::format("parse \"{}\": {}", shownUrl(url), *fault);
  }
  outgoing.method = methodOf(request.Kind());
  outgoing.url = std::move(url);
  outgoing.timeout = exchangeTimeout(Settings.Timeout);
  outgoing.connectTimeout = kConnectTimeout;
  if (request.Kind() == RequestKind::Post) {
    outgoing.body = static_cast<const PostRequest&>(request).Data;
  } else if (request.Kind() == RequestKind::Put) {
    outgoing.body = static_cast<const PutRequest&>(request).Data;
  }

  // The caller's headers, Content-Type, Accept and the login provider's one: room for all at once.
  lines.reserve(request.Headers().size() + 3);
  std::size_t used = 0;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (used < lines.size()) {
      lines[used].first.assign(name);
      lines[used].second.assign(value);
    } else {
      lines.emplace_back(name, value);
    }
    ++used;
  };
  bool hasContentType = false;
  for (const auto& [name, value] : request.Headers()) {
    // The length always comes from the body, stated once.
    if (http::headerNameEquals(name, "Content-Length")) continue;
    hasContentType = hasContentType || http::headerNameEquals(name, "Content-Type");
    add(name, value);
  }
  if (!hasContentType) add("Content-Type", "application/json");
  add("Accept", "application/json");
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(used), lines.end());
  outgoing.headers = std::move(lines);
  if (loginProvider_) {
    std::lock_guard lock(authLock_);
    loginProvider_->UpdateRequest(outgoing);
  }
  return std::nullopt;
}

}  // namespace strell
