#pragma once

#include <atomic>
#include <cstdint>

namespace strell {

// A counting semaphore on one atomic count and a Linux futex: taking a free unit or giving one
// back with nobody waiting costs no system call; a taker that must wait sleeps in the kernel
// (no spinning), and giving a unit to a sleeping taker costs one wake-up call.
//
// `count_` is the free units less the takers that found none, so below zero it counts the
// waiting takers. A give that finds it below zero owes a waiter one wake-up: it adds one to
// `wakeups_` and wakes one sleeper on that word; waiters claim a wake-up by decrementing
// `wakeups_` with compare-exchange and sleep on it while it is 0, so a wake-up given before the
// waiter sleeps is never lost (the kernel checks the word before it puts the waiter to sleep).
//
// Memory order: what a giver wrote before release() is visible to the taker it lets through.
// Every change of either word is a read-modify-write, so each release-ordered change heads a
// release sequence that the later changes continue: the taker's acquire-ordered decrement of
// `count_` (no wait) or its acquire-ordered claim on `wakeups_` (after a wait) reads from such
// a sequence and so synchronizes with the giver, whose writes come before its own changes of
// both words in program order.
class FutexSemaphore {
 public:
  explicit FutexSemaphore(std::int32_t initial) : count_(initial) {}
  FutexSemaphore(const FutexSemaphore&) = delete;
  FutexSemaphore& operator=(const FutexSemaphore&) = delete;

  // Takes one unit, sleeping until one is given when none is free.
  void acquire() {
    if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return;
    for (;;) {
      std::int32_t pending = wakeups_.load(std::memory_order_relaxed);
      while (pending > 0) {
        if (wakeups_.compare_exchange_weak(pending, pending - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
          return;
        }
      }
      sleepWhileNoWakeup();
    }
  }

  // Gives one unit back, waking one waiting taker if there is any.
  void release() {
    if (count_.fetch_add(1, std::memory_order_release) >= 0) return;
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeOne();
  }

  // Takers that found no free unit and wait for one.
  std::int32_t waiting() const {
    const std::int32_t count = count_.load(std::memory_order_relaxed);
    return count < 0 ? -count : 0;
  }

 private:
  static_assert(std::atomic<std::int32_t>::is_always_lock_free &&
                    sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t),
                "the futex word must be a plain 32-bit integer");

  // FUTEX_WAIT on `wakeups_` while it holds 0; returns at once when it does not, and may return
  // for no reason (a signal), so callers look again.
  void sleepWhileNoWakeup();
  void wakeOne();

  std::atomic<std::int32_t> count_;
  std::atomic<std::int32_t> wakeups_{0};
};

}  // namespace strell
