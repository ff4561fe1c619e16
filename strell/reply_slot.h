#pragma once

#include <atomic>
#include <optional>
#include <semaphore>

namespace strell {

// Room for exactly one value, handed from one writer to one reader: the writer never waits, the
// reader waits until the value is there. A hand-off costs no allocation and at most one sleep and
// one wake-up. Both sides must hold the slot until their call returns (the pool's requests
// share it).
template <typename T>
class ReplySlot {
 public:
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Stores `value` and wakes the reader; false (and `value` dropped) when a value was already
  // stored.
  bool push(T value) {
    if (written_.exchange(true, std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.release();
    return true;
  }

  // The value, waiting until it is stored; nullopt when it was already taken.
  std::optional<T> pop() {
    if (taken_) return std::nullopt;
    ready_.acquire();
    taken_ = true;
    std::optional<T> value = std::move(value_);
    value_.reset();
    return value;
  }

 private:
  std::atomic<bool> written_{false};
  std::optional<T> value_;
  bool taken_ = false;  // only the reader reads and writes it
  std::binary_semaphore ready_{0};
};

}  // namespace strell
