#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace strell {

// A first-in first-out queue of fixed capacity for many writers and many readers: writers wait
// while it is full, readers while it is empty; each item goes to exactly one reader.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item`, waiting while the queue is full; false (and `item` dropped) once it is closed.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    ++waitingWriters_;
    notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    --waitingWriters_;
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // The oldest item, waiting while the queue is empty; nullopt once it is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // Wakes every waiting reader and writer; the items still queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Writers blocked in push because the queue is full.
  std::size_t waitingWriters() const {
    std::lock_guard lock(mutex_);
    return waitingWriters_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  std::size_t waitingWriters_ = 0;
  bool closed_ = false;
};

}  // namespace strell
