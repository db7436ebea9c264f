/*
 * Keeps one stage's counts and start time and turns them into the progress text on request. Begin
 * resets everything for a new stage; Text only reads, so it can be asked at any moment.
 */
#include "core/stage_progress.hpp"

#include <cmath>
#include <cstdio>

#include "core/messages.hpp"

namespace rzcal {

void StageProgress::Begin(std::string_view stage, int items, Clock::time_point now) {
  stage_ = stage;
  items_ = items;
  done_ = 0;
  began_ = now;
}

std::string StageProgress::Text(Clock::time_point now) const {
  const double taken = std::chrono::duration<double>(now - began_).count();
  const std::string count = std::to_string(done_) + "/" + std::to_string(items_);
  // Without a finished item the division below would be by zero, and after the last one nothing is
  // left.
  if (done_ <= 0 || done_ >= items_) {
    return Fill(tr("{0} · {1} · {2} taken"), {stage_, count, ClockText(taken)});
  }
  // 12 s for 6 of 24 items is 2 s each, so 36 s for the other 18.
  const double left = taken / done_ * (items_ - done_);
  return Fill(tr("{0} · {1} · {2} taken · {3} left"), {stage_, count, ClockText(taken), ClockText(left)});
}

std::string ClockText(double seconds) {
  // Rounded before it is split, so 59.6 gives "1:00" and not "0:60".
  const long whole = std::lround(std::max(0.0, seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace rzcal
