#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

namespace strell {

// A first-in first-out queue of fixed capacity for many writers and many readers: writers wait
// while it is full, readers while it is empty; each item goes to exactly one reader.
//
// Two semaphores count the free places and the queued items; the mutex guards just the ring of
// places. Before close a writer that holds a place always finds room and a reader that holds an
// item always finds one. close() gives each semaphore one extra unit that every writer or reader
// finding the queue closed (or closed and empty) passes on, so the wake-up runs through all
// waiters. The standard semaphores spin briefly before they sleep on a futex, which hands items
// over faster than sleeping at once (bench/pool_bench.cpp, BM_QueueHandOff).
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxCapacity)),
        places_(capacity_),
        free_(static_cast<std::ptrdiff_t>(capacity_)),
        queued_(0) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item`, waiting while the queue is full; false (and `item` dropped) once it is closed.
  bool push(T item) {
    if (!free_.try_acquire()) {  // full: counted as waiting until a place is free
      waitingWriters_.fetch_add(1, std::memory_order_relaxed);
      free_.acquire();
      waitingWriters_.fetch_sub(1, std::memory_order_relaxed);
    }
    bool added = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        places_[(first_ + size_) % capacity_].emplace(std::move(item));
        ++size_;
        added = true;
      }
    }
    // Outside the lock, so the woken reader does not find the mutex still held.
    if (added) {
      queued_.release();
    } else {
      free_.release();
    }
    return added;
  }

  // The oldest item, waiting while the queue is empty; nullopt once it is closed and empty.
  std::optional<T> pop() {
    queued_.acquire();
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (size_ > 0) {
        item.emplace(std::move(*places_[first_]));
        places_[first_].reset();
        first_ = (first_ + 1) % capacity_;
        --size_;
      }
    }
    if (item) {
      free_.release();
    } else {
      queued_.release();
    }
    return item;
  }

  // Wakes every waiting reader and writer; the items still queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    queued_.release();
    free_.release();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }
  // Writers blocked in push because the queue is full.
  std::size_t waitingWriters() const { return waitingWriters_.load(std::memory_order_relaxed); }

 private:
  // A semaphore's count reaches the capacity and one more unit from close.
  static constexpr std::size_t kMaxCapacity = 1u << 30;
  using Semaphore = std::counting_semaphore<static_cast<std::ptrdiff_t>(kMaxCapacity) + 1>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::optional<T>> places_;  // a ring: size_ items from first_ on
  std::size_t first_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  Semaphore free_;
  Semaphore queued_;
  std::atomic<std::size_t> waitingWriters_{0};
};

}  // namespace strell
