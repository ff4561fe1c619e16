#include "core/server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace server {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

std::size_t softLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The first number in `path`, or unlimited when it cannot be read (or says "max").
std::size_t numberIn(const char* path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word)) return kUnlimited;
  try {
    return static_cast<std::size_t>(std::stoull(word));
  } catch (const std::exception&) {
    return kUnlimited;
  }
}

std::size_t less(std::size_t value, std::size_t reserved) {
  if (value == kUnlimited) return value;
  return value > reserved ? value - reserved : 0;
}

}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return softLimit(RLIMIT_NOFILE);
}

std::size_t deriveConnectionCap(std::size_t descriptors, std::size_t stackSize,
                                std::size_t reservedDescriptors, std::size_t reservedThreads) {
  std::size_t cap = less(raiseDescriptorLimit(), reservedDescriptors);
  if (cap != kUnlimited) cap /= std::max<std::size_t>(descriptors, 1);
  std::size_t threads = softLimit(RLIMIT_NPROC);
  threads = std::min(threads, numberIn("/proc/sys/kernel/threads-max"));
  threads = std::min(threads, numberIn("/sys/fs/cgroup/pids.max"));
  cap = std::min(cap, less(threads, reservedThreads));
  const std::size_t addressSpace = softLimit(RLIMIT_AS);
  if (addressSpace != kUnlimited && stackSize > 0) {
    // Half of the address space for connection stacks; the rest is the program's own.
    cap = std::min(cap, addressSpace / 2 / stackSize);
  }
  return std::max<std::size_t>(cap, 1);
}

}  // namespace server
