#include "common/remote_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log_context.h"
#include "testing/clock/fake_clock.h"

namespace qv::common {
namespace {

using std::chrono::seconds;
using L = LogLevel;

TEST(ParseLogLine, FacilityLevelAndText) {
  struct Case {
    std::string line;
    std::string facility;
    LogLevel level;
    std::string text;
  } cases[] = {
      {"2026/12/17 01:02:03 [Uploader] ERROR: Failed to send chunk\n", "Uploader", L::LOG_LEVEL_ERROR,
       "[Uploader] ERROR: Failed to send chunk"},
      {"2026/12/17 01:02:03 plain line without tags", "app", L::LOG_LEVEL_INFO, "plain line without tags"},
      {"[Merger] WARN buffer low", "Merger", L::LOG_LEVEL_WARNING, "[Merger] WARN buffer low"},
      {"[Merger] Warning: buffer low", "Merger", L::LOG_LEVEL_WARNING, "[Merger] Warning: buffer low"},
      {"[App] Debug info", "App", L::LOG_LEVEL_DEBUG, "[App] Debug info"},
      {"[App] debug step failed", "App", L::LOG_LEVEL_ERROR, "[App] debug step failed"},
      {"[App] some Error here", "App", L::LOG_LEVEL_ERROR, "[App] some Error here"},
      // Empty brackets do not count; the first non-empty pair does.
      {"[] [gRPC] [x] ok", "gRPC", L::LOG_LEVEL_INFO, "[] [gRPC] [x] ok"},
      {"[unclosed tag", "app", L::LOG_LEVEL_INFO, "[unclosed tag"},
      // 20 bytes or fewer keep their date; 21 lose it.
      {"2026/12/17 01:02:03x", "app", L::LOG_LEVEL_INFO, "2026/12/17 01:02:03x"},
      {"2026/12/17 01:02:03 x", "app", L::LOG_LEVEL_INFO, "x"},
      // The facility and level come from the whole line, date included.
      {"  2026/12/17 01:02:03   [A] x  ", "A", L::LOG_LEVEL_INFO, "[A] x"},
  };
  for (const auto& c : cases) {
    auto got = ParseLogLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->facility, c.facility) << c.line;
    EXPECT_EQ(got->level, c.level) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
  }
  EXPECT_FALSE(ParseLogLine(" \t\r\n").has_value());
}

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLogTimestamp, LocalTimeWithMillisAndOffset) {
  // 2026-01-01 12:00:00.042 UTC
  WallTime t = WallTime(seconds(1767268800)) + std::chrono::milliseconds(42);
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-01-01T12:00:00.042Z"},
      {"IST-5:30", "2026-01-01T17:30:00.042+05:30"},
      {"NST+3:30", "2026-01-01T08:30:00.042-03:30"},
      {"XST+11", "2026-01-01T01:00:00.042-11:00"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    EXPECT_EQ(FormatLogTimestamp(t), c.want) << c.tz;
  }
  TzGuard tz("UTC0");
  EXPECT_EQ(FormatLogTimestamp(WallTime(seconds(1767268800)) - std::chrono::milliseconds(1)),
            "2026-01-01T11:59:59.999Z");
}

// A sender whose answers the test scripts; it can also hold a call until
// released.
class ScriptedSender : public LogSender {
 public:
  Status SendLogs(const std::vector<LogMessage>& batch) override {
    std::vector<std::string> texts;
    for (const auto& m : batch) texts.push_back(m.text);
    bool fail;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(texts);
      fail = failures_left_ > 0;
      if (fail) --failures_left_;
    }
    if (hold_) {
      entered_.release();
      release_.acquire();
    }
    returned_.release();
    if (fail) return Fail("no active connection");
    return Ok();
  }

  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  int failures_left_ = 0;
  std::atomic<bool> hold_{false};
  std::counting_semaphore<> entered_{0};
  std::counting_semaphore<> release_{0};
  std::counting_semaphore<> returned_{0};
};

std::vector<std::string> Texts(const std::vector<LogMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.text);
  return out;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

class RemoteLogWriterTest : public ::testing::Test {
 protected:
  // One flush tick, returning once the flush thread is back at its ticker.
  void Tick() {
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    clock->Advance(RemoteLogFlushInterval);
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
  }

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
};

TEST_F(RemoteLogWriterTest, WithoutSenderKeepsNewestThousand) {
  auto w = NewRemoteLogWriter(clock);
  for (int i = 1; i <= 1500; ++i) w->WriteLine(std::to_string(i));
  Tick();
  EXPECT_EQ(Texts(w->Pending()), Range(501, 1500));
  w->SetSender(sender);
  Tick();
  ASSERT_EQ(sender->Batches().size(), 1u);
  EXPECT_EQ(sender->Batches()[0], Range(501, 1500));
  EXPECT_TRUE(w->Pending().empty());
}

TEST_F(RemoteLogWriterTest, RecordCarriesTimestampLevelAndLogContext) {
  TzGuard tz("UTC0");
  auto w = NewRemoteLogWriter(clock);
  SetDefaultRecordingID(0);
  w->WriteLine("2026/01/01 12:00:00 [gRPC] Warning: untagged\n");
  SetLogContextRecordingID(42);
  w->WriteLine("[Uploader] tagged");
  ClearLogContext();
  SetDefaultRecordingID(7);
  w->WriteLine("[App] default");
  SetDefaultRecordingID(0);
  auto got = w->Pending();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (LogMessage{"2026-01-01T12:00:00.000Z", L::LOG_LEVEL_WARNING, "gRPC", "[gRPC] Warning: untagged",
                                std::nullopt, std::nullopt}));
  EXPECT_EQ(got[1].recording_id, 42);
  EXPECT_EQ(got[2].recording_id, 7);
  EXPECT_FALSE(got[1].recording_file_id.has_value());
}

TEST_F(RemoteLogWriterTest, FailedSendsKeepRecordsUntilOneSucceeds) {
  sender->failures_left_ = 2;
  auto w = NewRemoteLogWriter(clock);
  w->SetSender(sender);
  w->WriteLine("1");
  w->WriteLine("2");
  Tick();
  w->WriteLine("3");
  Tick();
  Tick();
  auto b = sender->Batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], Range(1, 2));
  EXPECT_EQ(b[1], Range(1, 3));
  EXPECT_EQ(b[2], Range(1, 3));
  EXPECT_TRUE(w->Pending().empty());
  Tick();  // nothing left: no further send
  EXPECT_EQ(sender->Batches().size(), 3u);
}

// Records logged while a send of a full ring is in flight overwrite records
// of that batch; they must still be shipped, once each and in order.
TEST_F(RemoteLogWriterTest, RecordsLoggedDuringSendShipExactlyOnce) {
  auto w = NewRemoteLogWriter(clock);
  w->SetSender(sender);
  for (int i = 1; i <= 1000; ++i) w->WriteLine(std::to_string(i));
  sender->hold_ = true;
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(RemoteLogFlushInterval);
  sender->entered_.acquire();
  for (int i = 1001; i <= 1005; ++i) w->WriteLine(std::to_string(i));
  sender->hold_ = false;
  sender->release_.release();
  sender->returned_.acquire();
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_EQ(Texts(w->Pending()), Range(1001, 1005));
  Tick();
  auto b = sender->Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], Range(1, 1000));
  EXPECT_EQ(b[1], Range(1001, 1005));
}

TEST_F(RemoteLogWriterTest, StopFlushesOnce) {
  auto w = NewRemoteLogWriter(clock);
  w->SetSender(sender);
  w->WriteLine("last words");
  w->Stop();
  ASSERT_EQ(sender->Batches().size(), 1u);
  EXPECT_EQ(sender->Batches()[0], std::vector<std::string>{"last words"});
  w->Stop();  // a second Stop is harmless
}

TEST_F(RemoteLogWriterTest, StopIsBoundedWhenTheSenderHangs) {
  auto w = NewRemoteLogWriter(clock);
  sender->hold_ = true;
  w->SetSender(sender);
  w->WriteLine("x");
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    w->Stop();
    stopped = true;
  });
  sender->entered_.acquire();              // the final flush is stuck in the sender
  ASSERT_TRUE(clock->BlockUntilWaiters(1));  // Stop waits on its time limit
  EXPECT_FALSE(stopped);
  clock->Advance(RemoteLogStopTimeout);
  stopper.join();
  EXPECT_TRUE(stopped);
  sender->release_.release();
  sender->returned_.acquire();
}

// The caller's thread keeps a second's stamp and the zone it was made in:
// every record must read as FormatLogTimestamp gave it at the call, across
// seconds and zone changes, and a later change of zone must not touch it.
TEST_F(RemoteLogWriterTest, RecordIsStampedAtItsCallInTheZoneOfThatMoment) {
  auto w = NewRemoteLogWriter(clock);
  std::vector<std::string> want;
  auto write = [&](const char* line) {
    w->WriteLine(line);
    want.push_back(FormatLogTimestamp(clock->Now()));
  };
  {
    TzGuard tz("UTC0");
    write("a");
    clock->Advance(std::chrono::milliseconds(999));
    write("b");
    clock->Advance(std::chrono::milliseconds(1));
    write("c");
    TzGuard ist("IST-5:30");  // same second, other zone
    write("d");
    TzGuard nst("NST+3:30");
    write("e");
    clock->Advance(std::chrono::milliseconds(7));
    write("f");
  }
  TzGuard later("XST+11");
  auto got = w->Pending();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].timestamp, want[i]) << i;
  EXPECT_EQ(want[0], "2026-01-01T12:00:00.000Z");
  EXPECT_EQ(want[3], "2026-01-01T17:30:01.000+05:30");
  EXPECT_EQ(want[5], "2026-01-01T08:30:01.007-03:30");
}

// Slots are reused: a short line written over a long one carries only its
// own bytes, and a line of only white space takes no slot.
TEST_F(RemoteLogWriterTest, OverwrittenSlotsCarryOnlyTheirOwnLine) {
  auto w = NewRemoteLogWriter(clock);
  for (int i = 0; i < 1000; ++i) {
    w->WriteLine("2026/01/01 12:00:00 [Long] " + std::string(i % 2 ? 300 : 9000, 'x') + "\n");
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(i % 3 == 0   ? fmt::format("2026/01/01 12:00:00 [Up{}] Error: {}\n", i, i)
                    : i % 3 == 1 ? fmt::format("plain {}", i)
                                 : fmt::format("  [] [W] warn {}  ", i));
    w->WriteLine(lines.back());
  }
  w->WriteLine(" \t\r\n");
  auto got = w->Pending();
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < got.size(); ++i) {
    auto want = ParseLogLine(lines[i]);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got[i].facility, want->facility) << lines[i];
    EXPECT_EQ(got[i].level, want->level) << lines[i];
    EXPECT_EQ(got[i].text, want->text) << lines[i];
  }
}

// Threads log while the flush thread sends: every record is shipped at most
// once and each thread's records in the order it logged them. The writer
// guards its records with its own lock or with one its callers hold.
class ConcurrentWriters : public RemoteLogWriterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentWriters, ShipOnceAndInOrder) {
  std::mutex callers_lock;
  const bool shared = GetParam();
  auto w = NewRemoteLogWriter(clock, shared ? &callers_lock : nullptr);
  w->SetSender(sender);
  constexpr int kThreads = 4;
  constexpr int kLines = 600;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = fmt::format("[T{}] {}", t, i);
        if (shared) {
          std::lock_guard lock(callers_lock);
          w->WriteLine(line);
        } else {
          w->WriteLine(line);
        }
      }
      --running;
    });
  }
  while (running > 0) Tick();
  for (auto& th : threads) th.join();
  w->Stop();
  int last[kThreads] = {-1, -1, -1, -1};
  size_t shipped = 0;
  for (const auto& batch : sender->Batches()) {
    for (const auto& text : batch) {
      int t = 0;
      int i = 0;
      ASSERT_EQ(std::sscanf(text.c_str(), "[T%d] %d", &t, &i), 2) << text;
      ASSERT_TRUE(t >= 0 && t < kThreads) << text;
      EXPECT_GT(i, last[t]) << text;
      last[t] = i;
      ++shipped;
    }
  }
  EXPECT_GE(shipped, RemoteLogBufferSize);  // the newest thousand at least, by the final flush
  EXPECT_TRUE(w->Pending().empty());
}

INSTANTIATE_TEST_SUITE_P(Locks, ConcurrentWriters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CallersLock" : "OwnLock"; });

}  // namespace
}  // namespace qv::common
