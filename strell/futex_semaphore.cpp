#include "strell/futex_semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace strell {
namespace {

// The futex word itself: std::atomic<std::int32_t> holds nothing but the integer.
std::int32_t* wordOf(std::atomic<std::int32_t>& word) {
  return reinterpret_cast<std::int32_t*>(&word);
}

}  // namespace

void FutexSemaphore::sleepWhileNoWakeup() {
  // EAGAIN (the word is no longer 0) and EINTR both send the caller back to look again.
  syscall(SYS_futex, wordOf(wakeups_), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void FutexSemaphore::wakeOne() {
  syscall(SYS_futex, wordOf(wakeups_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace strell
