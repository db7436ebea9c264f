#pragma once

// The progress of the stage a run is in, as the operator reads it beside the bar: the stage, the items
// done of its total, the time taken and the time left at the pace so far. Both front ends show this text.

#include <chrono>
#include <string>
#include <string_view>

namespace rzcal {

class StageProgress {
 public:
  using Clock = std::chrono::steady_clock;

  void Begin(std::string_view stage, int items, Clock::time_point now = Clock::now());
  void ItemsDone(int done) { done_ = done; }

  const std::string& stage() const { return stage_; }
  int items() const { return items_; }
  int done() const { return done_; }
  bool started() const { return !stage_.empty(); }

  // "registration · 5/24 · 0:12 taken · 0:45 left"; without the time left until an item is done.
  std::string Text(Clock::time_point now = Clock::now()) const;

 private:
  std::string stage_;
  int items_ = 0;
  int done_ = 0;
  Clock::time_point began_{};
};

// "0:07", "12:30", "1:02:03".
std::string ClockText(double seconds);

}  // namespace rzcal
