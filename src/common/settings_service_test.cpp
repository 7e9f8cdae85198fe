/*
 * Exercises the settings service against a real file in a temporary folder, with a fake clock in
 * place of waiting and a captured log to count writes. The fixture loads the defaults, which also
 * creates the file, and hands them to the service. The tests then change settings and compare the
 * live record, the file read afresh and the log lines. Debounce time passes only when a test
 * advances the clock, so the moment of a write can be checked to the millisecond.
 */
#include "common/settings_service.h"

#include <sys/stat.h>

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings_test_util.h"
#include "testing/clock/fake_clock.h"

namespace qv::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using testutil::LogCapture;
using testutil::SettingsEnv;

// Members are built in the order declared, so `env_` has pointed the environment at the temporary
// folder before SetUp loads anything, and that folder is removed after the other members are gone.
class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_output_ = SetLogOutput(log_);
    auto s = Get();
    ASSERT_TRUE(s) << s.error().Message();
    service_ = NewSettingsService(*s, clock_);
  }
  void TearDown() override {
    // The service goes first: its destructor may still write a pending change, and the log line
    // for that belongs in the capture.
    service_.reset();
    SetLogOutput(previous_output_);
  }
  // Loads the file from scratch, bypassing the service. A load failure is recorded as a test
  // failure and defaults are returned.
  RecorderSettings FromFile() {
    auto s = Get();
    EXPECT_TRUE(s);
    return s.value_or(RecorderSettings{});
  }

  SettingsEnv env_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<LogOutput> previous_output_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<SettingsService> service_;
};

TEST_F(SettingsServiceTest, SaveWritesAndGetReturnsCopies) {
  ASSERT_TRUE(service_->Save([](RecorderSettings& s) {
    s.auth_key = "key-1";
    s.storage.limit_by_days = 3;
  }));
  EXPECT_EQ(log_->Count("Settings updated"), 1);
  EXPECT_EQ(FromFile().storage.limit_by_days, 3);
  EXPECT_EQ(service_->GetAuthKey(), std::optional<std::string>("key-1"));

  RecorderSettings copy = service_->Get();
  copy.storage.limit_by_days = 99;
  copy.channels.devices.push_back({.device_id = "x"});
  EXPECT_EQ(service_->Get().storage.limit_by_days, 3);
  EXPECT_TRUE(service_->Get().channels.devices.empty());
}

TEST_F(SettingsServiceTest, FailedWriteKeepsChangeInMemory) {
  fs::path blocked = env_.root() / "file-not-folder";
  // A regular file stands where a folder is needed, so the parent of settings.json cannot be
  // created and the write fails after the change has gone live.
  SettingsEnv::Write(blocked, "");
  ::setenv("CONFIG_FILE", (blocked / "settings.json").c_str(), 1);
  auto st = service_->Save([](RecorderSettings& s) { s.storage.limit_by_days = 8; });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to create config directory: "));
  EXPECT_EQ(service_->Get().storage.limit_by_days, 8);
  ASSERT_FALSE(log_->Lines().empty());
  EXPECT_THAT(log_->Lines().back(), ::testing::StartsWith("ERROR: Failed to save settings: failed to create"));
}

TEST_F(SettingsServiceTest, SaveOrRollbackKeepsTheOldRecordWhenTheWriteFails) {
  ASSERT_TRUE(service_->SaveOrRollback([](RecorderSettings& s) { s.auth_key = "old"; }));
  EXPECT_EQ(FromFile().auth_key, std::optional<std::string>("old"));

  fs::path blocked = env_.root() / "file-not-folder";
  SettingsEnv::Write(blocked, "");
  ::setenv("CONFIG_FILE", (blocked / "settings.json").c_str(), 1);
  auto st = service_->SaveOrRollback([](RecorderSettings& s) {
    // Two fields change, so the checks below show that the whole record goes back, not just the
    // key.
    s.auth_key = "new";
    s.satellite_data = "{}";
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to create config directory: "));
  EXPECT_EQ(service_->GetAuthKey(), std::optional<std::string>("old"));
  EXPECT_FALSE(service_->Get().satellite_data.has_value());
}

TEST_F(SettingsServiceTest, NonFiniteGainIsRefusedAndLaterSavesWork) {
  ASSERT_TRUE(service_->Save([](RecorderSettings& s) { s.channels.devices.push_back({.device_id = "m", .gain = 2}); }));
  auto st = service_->Save([](RecorderSettings& s) {
    s.channels.devices[0].gain = INFINITY;
    // A valid edit in the same call as the infinite gain. The whole call is refused, so the limit
    // stays at its default of 14.
    s.storage.limit_by_days = 1;
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to marshal settings: json: unsupported value: "));
  EXPECT_EQ(service_->Get().channels.devices[0].gain, 2.0f);
  EXPECT_EQ(service_->Get().storage.limit_by_days, 14);

  // The debounced path refuses NaN before a timer is armed, so the error is logged without moving
  // the clock.
  service_->SaveDebounced([](RecorderSettings& s) { s.channels.devices[0].gain = std::nanf(""); }, 1000);
  EXPECT_EQ(service_->Get().channels.devices[0].gain, 2.0f);
  EXPECT_THAT(log_->Lines().back(), ::testing::StartsWith("ERROR: Failed to save settings (debounced): failed to marshal"));

  ASSERT_TRUE(service_->Save([](RecorderSettings& s) { s.channels.devices[0].gain = 3; }));
  EXPECT_EQ(FromFile().channels.devices[0].gain, 3.0f);
}

TEST_F(SettingsServiceTest, DebouncedWriteComesOnceAfterTheLastCall) {
  std::string before = SettingsEnv::Read(env_.SettingsFile());
  service_->SaveDebounced([](RecorderSettings& s) { s.storage.limit_by_days = 1; }, 1000);
  EXPECT_EQ(service_->Get().storage.limit_by_days, 1);  // applied at once
  // The first call at 0 sets the write for 1000 ms and the second at 500 moves it to 1500.
  // Advancing 999 reaches 1499 with the file unchanged; 1 more fires a single write holding both
  // edits.
  clock_->Advance(milliseconds(500));
  service_->SaveDebounced([](RecorderSettings& s) { s.upload.chunk_size = 2; }, 1000);
  clock_->Advance(milliseconds(999));
  EXPECT_EQ(SettingsEnv::Read(env_.SettingsFile()), before);
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 0);
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 1);
  RecorderSettings s = FromFile();
  EXPECT_EQ(s.storage.limit_by_days, 1);
  EXPECT_EQ(s.upload.chunk_size, 2);
  clock_->Advance(milliseconds(5000));
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 1);
}

// Counts the timers asked of the fake clock.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(std::shared_ptr<Clock> inner) : inner_(std::move(inner)) {}
  WallTime Now() const override { return inner_->Now(); }
  Duration Monotonic() const override { return inner_->Monotonic(); }
  Duration BootTime() const override { return inner_->BootTime(); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override { return inner_->NewTicker(period); }
  std::unique_ptr<Timer> NewTimer(Duration delay) override { return inner_->NewTimer(delay); }
  // Only this call is counted. Forwarding to the inner clock lets the fixture's fake clock drive
  // the timers made here.
  std::unique_ptr<FuncTimer> AfterFunc(Duration delay, std::function<void()> fn) override {
    ++after_funcs;
    return inner_->AfterFunc(delay, std::move(fn));
  }
  bool Sleep(Duration delay, std::stop_token stop) override { return inner_->Sleep(delay, stop); }
  std::atomic<int> after_funcs{0};

 private:
  std::shared_ptr<Clock> inner_;
};

TEST_F(SettingsServiceTest, DebouncedSavesReuseOneTimer) {
  auto counting = std::make_shared<CountingClock>(clock_);
  auto service = NewSettingsService(service_->Get(), counting);
  for (int i = 1; i <= 5; ++i) {
    // Calls come at 0, 500, 1000, 1500 and 2000 ms, each within 1000 ms of the one before, so the
    // write falls due at 3000. The loop leaves the clock at 2500.
    service->SaveDebounced([i](RecorderSettings& s) { s.upload.chunk_size = i; }, 1000);
    clock_->Advance(milliseconds(500));
  }
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 0);
  clock_->Advance(milliseconds(500));
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 1);
  EXPECT_EQ(FromFile().upload.chunk_size, 5);
  // Re-armed after it has fired, too.
  service->SaveDebounced([](RecorderSettings& s) { s.upload.chunk_size = 6; }, 1000);
  clock_->Advance(milliseconds(1000));
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 2);
  EXPECT_EQ(FromFile().upload.chunk_size, 6);
  // Six debounced calls and two writes, but one timer asked for: the later calls went through
  // Reset.
  EXPECT_EQ(counting->after_funcs.load(), 1);
  service->Stop();
}

TEST_F(SettingsServiceTest, PendingDebouncedWriteIsCarriedOutAtStop) {
  service_->SaveDebounced([](RecorderSettings& s) { s.auth_key = "k"; }, 1000);
  service_->Stop();
  EXPECT_EQ(FromFile().auth_key, std::optional<std::string>("k"));
  // After stop a debounced change is written at once.
  service_->SaveDebounced([](RecorderSettings& s) { s.auth_key = "k2"; }, 1000);
  EXPECT_EQ(FromFile().auth_key, std::optional<std::string>("k2"));
  clock_->Advance(milliseconds(2000));
  // One write by Stop and one by the call after it; advancing the clock adds none because no timer
  // was left armed.
  EXPECT_EQ(log_->Count("Settings updated (debounced)"), 2);
}

TEST_F(SettingsServiceTest, ApplyMigrationsRaisesOldSchema) {
  ASSERT_TRUE(ApplyMigrations(*service_));
  EXPECT_EQ(log_->Count("Settings updated"), 0);  // already current: nothing written

  // The file holds only the version, so the other fields of the loaded record come from the
  // defaults.
  SettingsEnv::Write(env_.SettingsFile(), R"({"mver": 0})");
  auto old = Get();
  ASSERT_TRUE(old);
  auto migrating = NewSettingsService(*old, clock_);
  ASSERT_TRUE(ApplyMigrations(*migrating));
  RecorderSettings s = FromFile();
  EXPECT_EQ(s.mver, 1);
  EXPECT_EQ(s.storage.limit_by_days, 14);
  // The migration saves the full record, so a section absent from the old file now appears in it.
  EXPECT_THAT(SettingsEnv::Read(env_.SettingsFile()), HasSubstr("\"recording_caution\": {"));
}

TEST_F(SettingsServiceTest, ConcurrentReadersAndWriters) {
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        // The two writers change different fields of one record, so a lost update would show as a
        // wrong final value in one of them.
        if (w == 0) {
          (void)service_->Save([i](RecorderSettings& s) { s.auth_key = "key-" + std::to_string(i); });
        } else {
          service_->SaveDebounced([i](RecorderSettings& s) { s.upload.chunk_size = i; }, 1000);
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto key = service_->GetAuthKey();
        RecorderSettings s = service_->Get();
        EXPECT_TRUE(!key || key->starts_with("key-"));
        EXPECT_GE(s.upload.chunk_size, 0);
      }
    });
  }
  threads.emplace_back([&] {
    // Moves the clock 6000 ms in total, so debounced writes can fire amid the saves.
    for (int i = 0; i < 20; ++i) clock_->Advance(milliseconds(300));
  });
  // Destroying the jthreads joins them, so both writers have finished before Stop writes what is
  // still pending.
  threads.clear();
  service_->Stop();
  RecorderSettings s = FromFile();
  EXPECT_EQ(s.auth_key, std::optional<std::string>("key-19"));
  EXPECT_EQ(s.upload.chunk_size, 19);
}

}  // namespace
}  // namespace qv::common
