#include "strell/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "strell/reply_slot.h"

namespace strell {
namespace {

constexpr auto kGenerousDeadline = std::chrono::seconds(60);

// Waits until `done` is true or the deadline passed; a lost wake-up shows as a failure here
// instead of a test that hangs.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Joins the threads once all have said they are done, or leaves them behind (detached) after a
// failure; the threads of these tests therefore touch only state they share by shared_ptr.
void finish(std::vector<std::thread>& threads, const std::shared_ptr<std::atomic<int>>& done) {
  const bool finished =
      eventually([&] { return done->load() == static_cast<int>(threads.size()); });
  EXPECT_TRUE(finished) << done->load() << " of " << threads.size() << " threads finished";
  for (std::thread& thread : threads) finished ? thread.join() : thread.detach();
}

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

TEST(BoundedQueue, CloseWakesEveryWaitingReaderAndWriter) {
  constexpr int kThreads = 8;
  struct Shared {
    BoundedQueue<int> empty{4};
    BoundedQueue<int> full{2};
    std::atomic<int> emptyHanded{0};
    std::atomic<int> refused{0};
  };
  auto shared = std::make_shared<Shared>();
  ASSERT_TRUE(shared->full.push(1));
  ASSERT_TRUE(shared->full.push(2));
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([shared, done] {
      if (!shared->empty.pop()) ++shared->emptyHanded;
      ++*done;
    });
    threads.emplace_back([shared, done] {
      if (!shared->full.push(3)) ++shared->refused;
      ++*done;
    });
  }
  EXPECT_TRUE(eventually([&] { return shared->full.waitingWriters() == kThreads; }));
  shared->empty.close();
  shared->full.close();
  finish(threads, done);
  EXPECT_EQ(shared->emptyHanded.load(), kThreads);
  EXPECT_EQ(shared->refused.load(), kThreads);
  EXPECT_EQ(shared->full.waitingWriters(), 0u);
  // What was queued before the close is still there, and a second close changes nothing.
  shared->full.close();
  EXPECT_EQ(shared->full.pop(), 1);
  EXPECT_EQ(shared->full.pop(), 2);
  EXPECT_EQ(shared->full.pop(), std::nullopt);
  EXPECT_EQ(shared->full.pop(), std::nullopt);
}

// Many writers and readers on a queue much smaller than the traffic, so both sides keep waiting:
// every item reaches exactly one reader, and each reader sees every writer's items in order.
TEST(BoundedQueue, HandsEachItemToExactlyOneReaderUnderLoad) {
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
  constexpr int kPerWriter = 3000;
  struct Shared {
    BoundedQueue<int> queue{3};
    std::vector<std::vector<int>> received = std::vector<std::vector<int>>(kReaders);
  };
  auto shared = std::make_shared<Shared>();
  auto writersDone = std::make_shared<std::atomic<int>>(0);
  auto readersDone = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> writers;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([shared, readersDone, r] {
      while (std::optional<int> item = shared->queue.pop()) shared->received[r].push_back(*item);
      ++*readersDone;
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([shared, writersDone, w] {
      for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(shared->queue.push(w * kPerWriter + i));
      ++*writersDone;
    });
  }
  finish(writers, writersDone);
  shared->queue.close();
  finish(readers, readersDone);

  std::vector<int> seen(kWriters * kPerWriter, 0);
  for (const std::vector<int>& items : shared->received) {
    std::vector<int> lastOfWriter(kWriters, -1);
    for (int item : items) {
      ++seen[item];
      EXPECT_LT(lastOfWriter[item / kPerWriter], item) << "out of order";
      lastOfWriter[item / kPerWriter] = item;
    }
  }
  for (std::size_t item = 0; item < seen.size(); ++item) {
    ASSERT_EQ(seen[item], 1) << "item " << item;
  }
  EXPECT_EQ(shared->queue.size(), 0u);
}

TEST(ReplySlot, TakesOneValueAndGivesItOnce) {
  ReplySlot<std::unique_ptr<int>> slot;
  EXPECT_TRUE(slot.push(std::make_unique<int>(7)));
  EXPECT_FALSE(slot.push(std::make_unique<int>(8)));
  std::optional<std::unique_ptr<int>> value = slot.pop();
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 7);
  EXPECT_EQ(slot.pop(), std::nullopt);
}

// The pool's hand-off in miniature: callers queue requests that carry their own reply slot and
// wait on it, workers answer each once; every caller gets its own answer.
TEST(ReplySlot, EveryCallerGetsItsOwnAnswerUnderLoad) {
  constexpr int kWorkers = 4;
  constexpr int kCallers = 16;
  constexpr int kCallsPerCaller = 2000;
  struct Call {
    int question = 0;
    std::shared_ptr<ReplySlot<int>> reply;
  };
  auto work = std::make_shared<BoundedQueue<Call>>(4 * kWorkers);
  auto wrongAnswers = std::make_shared<std::atomic<int>>(0);
  auto workersDone = std::make_shared<std::atomic<int>>(0);
  auto callersDone = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> workers;
  std::vector<std::thread> callers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([work, workersDone] {
      while (std::optional<Call> call = work->pop()) call->reply->push(2 * call->question);
      ++*workersDone;
    });
  }
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([work, wrongAnswers, callersDone, c] {
      for (int i = 0; i < kCallsPerCaller; ++i) {
        const int question = c * kCallsPerCaller + i;
        auto reply = std::make_shared<ReplySlot<int>>();
        if (!work->push(Call{question, reply}) || reply->pop() != 2 * question) ++*wrongAnswers;
      }
      ++*callersDone;
    });
  }
  finish(callers, callersDone);
  work->close();
  finish(workers, workersDone);
  EXPECT_EQ(wrongAnswers->load(), 0);
}

}  // namespace
}  // namespace strell
