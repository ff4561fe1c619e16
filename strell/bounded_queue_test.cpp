#include "strell/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace strell {
namespace {

TEST(BoundedQueue, HandsOutItemsInOrderAndWaitsWhenFull) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.push(1));
  EXPECT_TRUE(queue.push(2));
  std::thread writer([&] { EXPECT_TRUE(queue.push(3)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queue.waitingWriters() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(queue.waitingWriters(), 1u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.pop(), 1);
  writer.join();
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, CloseLetsReadersDrainThenStop) {
  BoundedQueue<int> queue(4);
  queue.push(7);
  std::thread reader([&] {
    EXPECT_EQ(queue.pop(), 7);
    EXPECT_EQ(queue.pop(), std::nullopt);
  });
  queue.close();
  reader.join();
  EXPECT_FALSE(queue.push(8));
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

}  // namespace
}  // namespace strell
