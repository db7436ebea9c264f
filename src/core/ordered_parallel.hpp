#pragma once

// Work items computed side by side and taken in order: item i's result reaches the caller's `consume`
// only after those of items 0 .. i-1, on the caller's own thread (the window's widgets live there). At
// most `window` items are computed or waiting to be consumed at any time, so memory does not grow with
// the number of items.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rzcal {

// One item's result, or the exception its computation threw.
template <typename Result>
struct ItemOutcome {
  std::optional<Result> value;
  std::exception_ptr error;
};

struct OrderedParallelOptions {
  int threads = 1;  // computing threads; 1 or less: everything on the caller's thread, item after item
  int window = 2;   // items started and not yet consumed, at least `threads`
  // Called on the caller's thread at least this often while it waits for the next item.
  std::chrono::milliseconds idle_period{50};
};

// Runs compute(i) for i = 0 .. count - 1 and consume(i, outcome) in order of i. An exception from
// `consume` or `idle` stops the run: no further item is started, those being computed are finished and
// dropped, and the exception is rethrown. `compute` must not touch what `consume` does.
template <typename Result>
void RunOrdered(int count, const OrderedParallelOptions& options, const std::function<Result(int)>& compute,
                const std::function<void(int, ItemOutcome<Result>&&)>& consume,
                const std::function<void()>& idle = {}) {
  const auto run_one = [&compute](int index) {
    ItemOutcome<Result> outcome;
    try {
      outcome.value.emplace(compute(index));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  };
  if (options.threads <= 1) {
    for (int i = 0; i < count; ++i) {
      if (idle) idle();
      consume(i, run_one(i));
    }
    return;
  }
  const int window = std::max(options.window, options.threads);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<ItemOutcome<Result>>> done(window);  // by index modulo window
  int next = 0;                                                  // the next item to start
  int consumed = 0;                                              // items handed to consume
  bool stop = false;

  const auto worker = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
      if (stop || next >= count) return;
      const int index = next++;
      lock.unlock();
      ItemOutcome<Result> outcome = run_one(index);
      lock.lock();
      done[index % window].emplace(std::move(outcome));
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  const int thread_count = std::min(options.threads, std::max(count, 1));
  for (int t = 0; t < thread_count; ++t) workers.emplace_back(worker);
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& thread : workers) thread.join();
  };
  try {
    for (int i = 0; i < count; ++i) {
      ItemOutcome<Result> outcome;
      {
        std::unique_lock lock(mutex);
        while (!done[i % window]) {
          if (changed.wait_for(lock, options.idle_period) == std::cv_status::timeout && idle) {
            lock.unlock();
            idle();
            lock.lock();
          }
        }
        outcome = std::move(*done[i % window]);
        done[i % window].reset();
      }
      consume(i, std::move(outcome));
      {
        std::lock_guard lock(mutex);
        consumed = i + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace rzcal
