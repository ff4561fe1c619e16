#include "wendal/controller/transaction_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "core/text/local_time.h"

namespace controller {

namespace {

constexpr std::string_view kModule = "controller-transaction";
// Names of the cache's own temporary files: never a key's file.
constexpr std::string_view kTemporaryPrefix = ".tmp-transaction-cache-";
constexpr const char* kNotAFileName = "the key id is not a valid file name";

using Clock = std::chrono::system_clock;

void logFailedPass(std::string_view reason) {
  LOG_ERROR()
      .str("module", kModule)
      .msg(fmt::format("The transaction cache expiry pass failed. [{}]", reason));
}

bool isTemporaryName(std::string_view name) {
  return name.starts_with(kTemporaryPrefix);
}

// "<operation> <path>: <reason>" for the errno of a failed call.
std::string systemError(std::string_view operation, const std::string& path, int error) {
  return fmt::format("{} {}: {}", operation, path, std::strerror(error));
}

// Keeps the nanoseconds of the file time, because expiry compares exact times and the log prints
// the fraction.
Clock::time_point modificationTime(const struct stat& status) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) +
      std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

std::string randomSuffix() {
  // One generator per thread, so writers of different keys need no lock here. The result is 16
  // hexadecimal digits, padded with zeros.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// Loops because write may accept just part of the bytes; what was taken is cut off the front and
// the rest is tried again. On false, errno still holds the reason, which replaceFile reads at
// once.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes `text` to a new temporary file in `directory` and renames it to `path`. The old file at
// `path` is untouched unless the rename succeeds. Returns the error, nullopt on success.
std::optional<std::string> replaceFile(const std::string& directory, const std::string& path,
                                       std::string_view text) {
  std::string temporary;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST when the random name is taken, and then a new name is
  // drawn. Attempts 0 to 16 allow 17 tries; any other error ends the loop at once. The error names
  // the key's file, not the temporary one.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = directory + "/" + std::string(kTemporaryPrefix) + randomSuffix();
    // 0644 before the file-creation mask, as for any new cache file.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return systemError("open", path, errno);
  }

  int error = 0;
  std::string_view operation;
  // The file is synced before the rename, so that the key's name is not moved to content that may
  // still be in memory alone.
  if (!writeAll(fd, text)) {
    error = errno;
    operation = "write";
  } else if (::fsync(fd) != 0) {
    error = errno;
    operation = "sync";
  }
  // The descriptor is closed after a failed write or sync too, but the first error is the one kept
  // for the report.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    operation = "close";
  }
  // Any earlier error skips the rename, so an incomplete file cannot take the place of the old
  // one. The rename needs both names on one filesystem, which the shared directory provides.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    operation = "rename";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return systemError(operation, path, error);
  }
  return std::nullopt;
}

// Removes every temporary file in `directory`. Only at start, when no write is under way: each
// one was left by a write cut short and belongs to no key.
void removeTemporaries(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return;
  std::vector<std::string> left;
  while (const dirent* item = ::readdir(listing)) {
    if (isTemporaryName(item->d_name)) left.push_back(directory + "/" + item->d_name);
  }
  ::closedir(listing);
  for (const std::string& path : left) (void)::unlink(path.c_str());
}

// The whole content of the file at `path`, or the error of opening it. Read failures after the
// open give what was read so far.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("open", path, errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    // A read cut short by a signal is repeated; zero means the end of the file, and any other
    // error also ends the loop.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string transactionCacheDirectory(const std::string& dataDir) {
  if (dataDir.empty()) return "transactions";
  return fmt::format("{}/transactions", dataDir);
}

bool isCacheFileName(std::string_view keyId) {
  // pathOf simply joins the directory and the id, so a slash or a dot name would lead elsewhere. A
  // NUL would cut the C string: "a\0b" would open the file "a".
  return !keyId.empty() && keyId != "." && keyId != ".." &&
         keyId.find('/') == std::string_view::npos && keyId.find('\0') == std::string_view::npos &&
         !isTemporaryName(keyId);
}

std::string cacheFileText(const std::vector<transactionConfirmation>& entries, std::string* error) {
  json::EncodeResult encoded = json::encode(entries);
  if (!encoded.ok()) {
    if (error) *error = *encoded.error;
    return {};
  }
  return json::indent(encoded.text, " ");
}

// ---- Key locks ----------------------------------------------------------------------------------

struct TransactionCache::KeyLock::Slot {
  // Held from lock() until the KeyLock is destroyed, which must happen on the thread that took it,
  // as std::mutex requires.
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; the slot goes with the last of them
};

TransactionCache::KeyLock::KeyLock(TransactionCache& cache, std::string keyId, Slot* slot)
    : cache_(&cache), keyId_(std::move(keyId)), slot_(slot) {}

TransactionCache::KeyLock::KeyLock(KeyLock&& other) noexcept
    : cache_(other.cache_), keyId_(std::move(other.keyId_)), slot_(other.slot_) {
  // An empty slot marks the moved-from lock, so its destructor releases nothing and the mutex is
  // unlocked once.
  other.slot_ = nullptr;
}

TransactionCache::KeyLock::~KeyLock() {
  if (slot_) cache_->release(slot_, keyId_);
}

TransactionCache::KeyLock TransactionCache::lock(const std::string& keyId) {
  KeyLock::Slot* slot;
  {
    std::lock_guard guard(slotsMutex_);
    auto& entry = slots_[keyId];
    if (!entry) entry = std::make_unique<KeyLock::Slot>();
    slot = entry.get();
    // Counted before the wait below, under slotsMutex_, so a holder that releases meanwhile cannot
    // erase the slot this caller is about to lock.
    ++slot->users;
  }
  // Waits after slotsMutex_ has been let go; otherwise one busy key would hold up lock() for all
  // the others.
  slot->mutex.lock();
  return KeyLock(*this, keyId, slot);
}

void TransactionCache::release(KeyLock::Slot* slot, const std::string& keyId) {
  // The slot still exists here because this holder's own count is taken off afterwards. A waiter
  // may get the mutex in between, and its count then keeps the slot in the map.
  slot->mutex.unlock();
  std::lock_guard guard(slotsMutex_);
  if (--slot->users == 0) slots_.erase(keyId);
}

// ---- The cache ----------------------------------------------------------------------------------

TransactionCache::TransactionCache(std::string directory, service::IKeyService& keyService,
                                   bool logStateEvents, CacheTiming timing)
    : directory_(std::move(directory)),
      keyService_(keyService),
      logStateEvents_(logStateEvents),
      timing_(std::move(timing)) {}

// Defined here because Slot is complete in this file, and the unique_ptrs in slots_ need the full
// type to delete it.
TransactionCache::~TransactionCache() = default;

void TransactionCache::createDirectory() const {
  struct stat status {};
  if (::stat(directory_.c_str(), &status) != 0 && errno == ENOENT) {
    (void)::mkdir(directory_.c_str(), 0777);
  }
  removeTemporaries(directory_);
}

std::string TransactionCache::pathOf(const std::string& keyId) const {
  return directory_ + "/" + keyId;
}

bool TransactionCache::write(const KeyLock& held,
                             const std::vector<transactionConfirmation>& entries) {
  const std::string& keyId = held.keyId();
  const std::string path = pathOf(keyId);
  LOG_DEBUG().msg(fmt::format("keyid [{}] Path: [{}]", keyId, path));

  std::string encodeError;
  const std::string text = cacheFileText(entries, &encodeError);
  if (text.empty()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not marshal cache to json for [{}]. [{}]", keyId, encodeError));
    return false;
  }

  std::optional<std::string> failure;
  if (!isCacheFileName(keyId)) {
    failure = kNotAFileName;
  } else {
    failure = replaceFile(directory_, path, text);
  }
  if (failure) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not create cached transactions for [{}]. [{}]", keyId, *failure));
    return false;
  }
  return true;
}

std::vector<transactionConfirmation> TransactionCache::read(const KeyLock& held) {
  const std::string& keyId = held.keyId();
  // This text stays when the name is refused; for a valid name readFile overwrites it if the open
  // fails.
  std::string error = kNotAFileName;
  std::optional<std::string> content;
  if (isCacheFileName(keyId)) content = readFile(pathOf(keyId), error);
  if (!content) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not read cached transactions for [{}]. [{}]", keyId, error));
    return {};
  }
  // A damaged file gives what decodes of it: nothing when it is not JSON.
  std::vector<transactionConfirmation> entries;
  (void)json::decode(*content, entries);
  return entries;
}

bool TransactionCache::remove(const KeyLock& held) {
  const std::string& keyId = held.keyId();
  if (!isCacheFileName(keyId)) return true;
  const std::string path = pathOf(keyId);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return true;
  if (std::remove(path.c_str()) != 0) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not remove cached transactions for [{}]", keyId));
    return false;
  }
  return true;
}

// ---- Expiry -------------------------------------------------------------------------------------

void TransactionCache::expirePass() {
  DIR* listing = ::opendir(directory_.c_str());
  if (!listing) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not read transaction cache directory. [{}]",
                         systemError("open", directory_, errno)));
    return;
  }
  std::vector<Listed> entries;
  while (const dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // An entry gone since it was listed has nothing left to expire.
    if (::lstat(pathOf(name).c_str(), &status) != 0) continue;
    entries.push_back(Listed{name, modificationTime(status)});
  }
  ::closedir(listing);
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });

  const Clock::time_point now = timing_.now();
  for (const Listed& entry : entries) {
    if (isTemporaryName(entry.name)) {
      removeStaleTemporary(entry, now);
      continue;
    }
    if (expireEntry(entry, now) && logStateEvents_) {
      keyService_.TransactionDownloaded(entry.name, false);
    }
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("File [{}] last modified @ {}", entry.name,
                         text::formatLocalTime(entry.modified, text::TimeLayout::GoDefault)));
  }
}

bool TransactionCache::expireEntry(const Listed& entry, Clock::time_point now) {
  const KeyLock held = lock(entry.name);
  const std::string path = pathOf(entry.name);
  // The age counts from the last write as it stands now: a file rewritten since the listing
  // has started a new minute.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  // An age of exactly maxAge is kept. A file rewritten after the pass took its time has a later
  // modification time and so is kept too.
  if (now <= modificationTime(status) + timing_.maxAge) return false;

  LOG_INFO()
      .str("module", kModule)
      .msg(fmt::format("Key [{}] did not confirm transactions, removing cached instances.",
                       entry.name));
  if (std::remove(path.c_str()) != 0) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not remove transaction cache [{}]. [{}]", entry.name,
                         systemError("remove", path, errno)));
    return false;
  }
  return true;
}

// Takes no key lock, since isCacheFileName refuses temporary names as key ids. The age therefore
// has to be long enough for a running write to finish.
void TransactionCache::removeStaleTemporary(const Listed& entry, Clock::time_point now) {
  // A temporary file is only young while its write is under way; an old one is left from a write
  // cut short (a crash) and belongs to no key.
  if (now > entry.modified + timing_.maxAge) (void)std::remove(pathOf(entry.name).c_str());
}

void TransactionCache::checkDownloadCache(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock guard(waitMutex_);
      waitCondition_.wait_for(guard, stop, timing_.passWait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failing pass must not end the task (nor the process): the next pass tries again.
    try {
      expirePass();
    } catch (const std::exception& error) {
      logFailedPass(error.what());
    } catch (...) {
      logFailedPass("unknown error");
    }
  }
}

void TransactionCache::startExpiryTask() {
  // Capturing this is sound because the jthread's destructor requests stop and joins while the
  // other members still exist.
  expiryTask_ = std::jthread([this](std::stop_token stop) { checkDownloadCache(stop); });
}

void TransactionCache::stopExpiryTask() {
  if (!expiryTask_.joinable()) return;
  expiryTask_.request_stop();
  expiryTask_.join();
}

}  // namespace controller
