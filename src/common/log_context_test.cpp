/*
 * Checks that a tag stays on its thread, wins over the default and gives way to it once cleared.
 */
#include "common/log_context.h"

#include <thread>

#include <gtest/gtest.h>

namespace qv::common {
namespace {

TEST(LogContext, TagIsPerThreadAndFallsBackToDefault) {
  // The default is process-wide and outlives the test, so the test starts from 0 and puts 0 back
  // at its end.
  SetDefaultRecordingID(0);
  EXPECT_EQ(GetLogContextRecordingID(), std::nullopt);

  SetLogContextRecordingID(42);
  std::optional<int64_t> other;
  std::thread([&] { other = GetLogContextRecordingID(); }).join();
  EXPECT_EQ(GetLogContextRecordingID(), 42);
  EXPECT_EQ(other, std::nullopt);

  SetDefaultRecordingID(7);
  std::thread([&] { other = GetLogContextRecordingID(); }).join();
  EXPECT_EQ(other, 7);
  EXPECT_EQ(GetLogContextRecordingID(), 42);

  ClearLogContext();
  EXPECT_EQ(GetLogContextRecordingID(), 7);
  SetDefaultRecordingID(0);
  EXPECT_EQ(GetLogContextRecordingID(), std::nullopt);
}

}  // namespace
}  // namespace qv::common
