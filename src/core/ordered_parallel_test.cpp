/*
 * Runs RunOrdered with small integer items and checks what a caller relies on: order, thread,
 * window, errors and idle calls. The compute callbacks sleep, throw or count, while the consume
 * callbacks record what arrives. Compute may run on worker threads, so what it shares with the
 * test is locked or atomic; what only consume or idle touches needs neither.
 */
#include "core/ordered_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace rzcal {
namespace {

using namespace std::chrono_literals;

// Later items finish first, so only the ordering puts them back in order.
std::chrono::milliseconds Delay(int index) { return std::chrono::milliseconds((7 - index % 8) * 2); }

TEST(RunOrderedTest, ConsumesEveryItemInOrderOnTheCallersThreadWithABoundedWindow) {
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    const OrderedParallelOptions options{.threads = threads, .window = threads + 1};
    std::mutex mutex;
    int started = 0, consumed = 0, most_ahead = 0;
    std::vector<int> order;
    const std::thread::id caller = std::this_thread::get_id();
    RunOrdered<int>(
        20, options,
        [&](int index) {
          {
            std::lock_guard lock(mutex);
            // Taken at the start of an item, when the lead over the consumer is largest. The
            // counter here rises inside consume, before RunOrdered advances its own, so the lead
            // measured never exceeds the real window.
            most_ahead = std::max(most_ahead, ++started - consumed);
          }
          // Item 0 sleeps 14 ms, item 7 not at all, and item 8 again 14 ms.
          std::this_thread::sleep_for(Delay(index));
          return index * 10;
        },
        [&](int index, ItemOutcome<int>&& outcome) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          // A failed assertion leaves just this callback; the run goes on and the index is then
          // absent from the order compared below.
          ASSERT_TRUE(outcome.value);
          EXPECT_EQ(*outcome.value, index * 10);
          order.push_back(index);
          std::lock_guard lock(mutex);
          ++consumed;
        });
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_LE(most_ahead, std::max(1, threads + 1));
  }
}

TEST(RunOrderedTest, AFailedItemArrivesInItsPlaceAndTheOthersGoOn) {
  std::vector<std::string> seen;
  RunOrdered<int>(
      6, {.threads = 3, .window = 4},
      [](int index) {
        // RunOrdered catches this and hands it to consume as the outcome's error, so it does not
        // end the run as an exception from consume would.
        if (index == 2) throw std::runtime_error("item 2 unreadable");
        return index;
      },
      [&](int index, ItemOutcome<int>&& outcome) {
        if (outcome.error) {
          try {
            std::rethrow_exception(outcome.error);
          } catch (const std::exception& error) {
            seen.push_back(error.what());
          }
        } else {
          seen.push_back(std::to_string(index));
        }
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "item 2 unreadable", "3", "4", "5"}));
}

TEST(RunOrderedTest, AStopInConsumeStartsNoMoreItems) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    std::atomic<int> started = 0;
    const auto run = [&] {
      RunOrdered<int>(
          100, {.threads = threads, .window = 3},
          [&](int index) {
            ++started;
            return index;
          },
          [](int index, ItemOutcome<int>&&) {
            if (index == 4) throw std::runtime_error("disk full");
          });
    };
    EXPECT_THROW(run(), std::runtime_error);
    // When item 4 throws, items 0 to 3 count as consumed, so with a window of 3 at most items 0 to
    // 6 have started: seven. On one thread it is five. The workers are joined before the exception
    // gets out, so the count is final.
    EXPECT_LE(started.load(), 4 + 3);
  }
}

TEST(RunOrderedTest, TheCallerIsCalledBackWhileItWaits) {
  int idle_calls = 0;
  // Two threads are needed to reach the waiting loop; with one, idle would be called just once,
  // before the item.
  RunOrdered<int>(
      1, {.threads = 2, .window = 2, .idle_period = 5ms},
      [](int) {
        std::this_thread::sleep_for(100ms);
        return 0;
      },
      [](int, ItemOutcome<int>&&) {}, [&] { ++idle_calls; });
  // A 100 ms item with a 5 ms period leaves room for about twenty calls; asking for three
  // tolerates a slow machine.
  EXPECT_GE(idle_calls, 3);
  // A stop from the callback (the window closed) ends the run with its exception.
  EXPECT_THROW(RunOrdered<int>(
                   1, {.threads = 2, .window = 2, .idle_period = 5ms},
                   [](int) {
                     // Still asleep when idle throws; the run waits for this item, drops its
                     // result and then rethrows.
                     std::this_thread::sleep_for(50ms);
                     return 0;
                   },
                   [](int, ItemOutcome<int>&&) {}, [] { throw std::runtime_error("window closed"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace rzcal
