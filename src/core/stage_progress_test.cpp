/*
 * Checks the progress text and clock format with made-up times, so no test waits or depends on the
 * real clock.
 */
#include "core/stage_progress.hpp"

#include <gtest/gtest.h>

namespace rzcal {
namespace {

using namespace std::chrono_literals;

TEST(StageProgress, CountsTimeTakenAndTimeLeftAtThePaceSoFar) {
  // The clock's epoch serves as the start; only differences from it matter.
  const StageProgress::Clock::time_point start{};
  StageProgress progress;
  EXPECT_FALSE(progress.started());
  progress.Begin("registration", 24, start);
  EXPECT_EQ(progress.Text(start + 3s), "registration · 0/24 · 0:03 taken") << "no pace before an item is done";
  progress.ItemsDone(6);
  EXPECT_EQ(progress.Text(start + 12s), "registration · 6/24 · 0:12 taken · 0:36 left");
  progress.ItemsDone(24);
  // With every item done the time left is dropped, though a pace is known.
  EXPECT_EQ(progress.Text(start + 50s), "registration · 24/24 · 0:50 taken");
  progress.Begin("SIF", 3, start + 50s);
  EXPECT_EQ(progress.done(), 0) << "a new stage counts from nothing";
}

TEST(ClockText, MinutesAndSecondsOrHours) {
  EXPECT_EQ(ClockText(0), "0:00");
  EXPECT_EQ(ClockText(7.4), "0:07");
  EXPECT_EQ(ClockText(750), "12:30");
  // 3723 is 3600 + 2 * 60 + 3; from an hour on, minutes are padded to two digits.
  EXPECT_EQ(ClockText(3723), "1:02:03");
  EXPECT_EQ(ClockText(-5), "0:00");
}

}  // namespace
}  // namespace rzcal
