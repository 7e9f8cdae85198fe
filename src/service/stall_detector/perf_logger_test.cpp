/*
 * Checks the byte and row formats against exact strings, then runs the logger with a real monitor
 * and sleep detector on a fake clock and a scripted probe. The tests move time with Advance and
 * then wait until the background tasks are back at their tickers, so the work of one step is done
 * before the next begins. Files go into a temporary folder that is made and removed for each test.
 */
#include "service/stall_detector/perf_logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "service/stall_detector/fake_probe_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::stall_detector {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

TEST(FormatBytesTest, ShortForms) {
  // The pairs sit around the unit limits and around 10 and 100, where the number of decimals
  // changes. 1048575 / 1024 is 1023 in whole numbers, so it stays 1023K.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1K"},
      {1048575, "1023K"},
      {1048576, "1.00M"},
      {1572864, "1.50M"},
      {10 * 1048576ull, "10.0M"},
      {10 * 1048576ull - 1, "10.00M"},  // 9.999999 MiB rounds up in two decimals
      {100 * 1048576ull, "100M"},
      {1073741823, "1023M"},
      {1073741824, "1.00G"},
      {static_cast<std::uint64_t>(12.34 * 1073741824), "12.3G"},
      {2048 * 1073741824ull, "2048G"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(FormatBytes(bytes), text) << bytes;
  }
}

TEST(PerfRowTest, GoldenHeaderAndRows) {
  EXPECT_EQ(FormatPerfHeader(), "Time                  Lag    Procs CPU(Proc) CPU(Sys) RAM(Proc) RAM(Sys) Ping  \n");
  // Before the monitor's first sample; a lag too small to show is 0.
  EXPECT_EQ(FormatPerfRow("2026-01-01 12:00:01", -0.00004, std::nullopt),
            "2026-01-01 12:00:01   0.00   0     0.0       0.0      0B        0B       N/A   \n");
  SystemData d;
  d.ProcessCount = 3;
  // 12.25 is exact in binary, so one decimal is a tie that goes to the even digit: 12.2. The lag
  // 0.485 below is stored slightly under its decimal value and prints as 0.48.
  d.ProcessCPU = 12.25;
  d.SystemCPU = 100.0;
  d.ProcessRAM = 150 * 1048576ull;
  d.SystemFreeRAM = 3 * 1073741824ull + 1073741824ull / 4;
  d.GRPCPing = 12;
  EXPECT_EQ(FormatPerfRow("2026-01-01 12:00:02", 0.485, d),
            "2026-01-01 12:00:02   0.48   3     12.2      100.0    150M      3.25G    12ms  \n");
  d.GRPCPing = -1;
  // Six digits in a column five wide: the row grows by one character and the number stays whole.
  d.ProcessCount = 123456;
  EXPECT_EQ(FormatPerfRow("2026-01-01 12:00:03", 151.5, d),
            "2026-01-01 12:00:03   151.50 123456 12.2      100.0    150M      3.25G    N/A   \n");
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PerfLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_perf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = std::make_unique<qv::testing::LogCapture>();
    probe_->self = 10;
    probe_->snapshot = std::vector<ProcessEntry>{{10, 1}};
    // These 2048 bytes and the 1 GiB below come out as 2K and 1.00G in the expected rows.
    probe_->working_sets = {{10, 2048}};
    probe_->available = 1073741824;
  }
  void TearDown() override {
    // The logger goes first: its destructor stops the task and closes the file before the folder
    // is removed, while the log capture still exists.
    logger_.reset();
    log_.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<PerfLogger> MakeLogger(const std::string& path) {
    auto monitor = std::make_shared<SystemMonitor>(
        "", probe_, clock_, [](const std::string&, Duration, std::stop_token) -> Status { return Ok(); });
    return NewPerfLogger(monitor, detector_, path, clock_);
  }

  fs::path dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  // Must stay below clock_, since members are initialised in the order of their declaration. Tests
  // that do not start the detector see a lag of 0.
  std::shared_ptr<SleepDetector> detector_ = NewSleepDetector(clock_);
  std::shared_ptr<PerfLogger> logger_;
};

TEST_F(PerfLoggerTest, WritesHeaderAndOneRowPerSecond) {
  const std::string path = PerfLogPath((dir_ / "logs" / "nested").string(), "2026-01-01_12-00-00");
  EXPECT_EQ(path, (dir_ / "logs" / "nested" / "perf_2026-01-01_12-00-00.log").string());
  logger_ = MakeLogger(path);
  ASSERT_TRUE(logger_->Start());
  ASSERT_TRUE(logger_->Start());  // already running: nothing
  EXPECT_TRUE(logger_->IsRunning());
  EXPECT_EQ(logger_->GetLogPath(), path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can be read just by setting it, so the old value is put back at once. The expected mode
  // is 0644 less the mask: 022 leaves 0644, 077 leaves 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));  // the monitor's and the logger's tickers

  // Waiting for both tickers after each second lets the row be written before time moves on, so
  // three steps give three rows.
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(1s);
    ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  }
  ASSERT_TRUE(logger_->Stop());
  ASSERT_TRUE(logger_->Stop());
  EXPECT_FALSE(logger_->IsRunning());

  std::istringstream lines(ReadAll(path));
  std::string line;
  std::getline(lines, line);
  // getline drops the newline that the header text ends with.
  EXPECT_EQ(line + "\n", FormatPerfHeader());
  int rows = 0;
  // The row and the sample fall due together: the first row shows either no
  // sample or the first one; later rows show the previous second's sample.
  const std::string row_re =
      R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}   0\.00   (0     0\.0       0\.0      0B        0B      |)"
      R"(1     0\.0       100\.0    2K        1\.00G   ) N/A   )";
  while (std::getline(lines, line)) {
    ++rows;
    EXPECT_THAT(line, MatchesRegex(row_re));
  }
  EXPECT_EQ(rows, 3);
  EXPECT_THAT(log_->Text(), HasSubstr("[PerfLogger] Started, logging to " + path + "\n"));
  EXPECT_THAT(log_->Text(), HasSubstr("[PerfLogger] Stopped\n"));
}

TEST_F(PerfLoggerTest, LagOfTheSleepDetectorShowsInTheRow) {
  const std::string path = (dir_ / "perf.log").string();
  logger_ = MakeLogger(path);
  ASSERT_TRUE(detector_->Start());
  ASSERT_TRUE(logger_->Start());
  ASSERT_TRUE(clock_->BlockUntilWaiters(3));
  // The detector's interval is 20 ms, so a gap of 980 ms gives a lag of 960 ms, the 0.96 expected
  // below. The wait that follows lets the detector record it before the row falls due at 1000 ms;
  // a single step of one second would make both due together, and the row might be written first.
  clock_->Advance(980ms);  // the detector's tick comes 960 ms late
  ASSERT_TRUE(clock_->BlockUntilWaiters(3));
  clock_->Advance(20ms);  // on time; the row falls due
  ASSERT_TRUE(clock_->BlockUntilWaiters(3));
  logger_->Stop();
  detector_->Stop();
  EXPECT_THAT(ReadAll(path), ::testing::ContainsRegex("\n[-0-9: ]{19}   0\\.96   "));
}

TEST_F(PerfLoggerTest, StartFailures) {
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    std::string message;
  };
  // Each case fails one step later in Start: mkdir meets a plain file, open meets a directory, and
  // /dev/full opens but refuses the header.
  const std::vector<Case> cases = {
      {file / "perf.log", "failed to create log directory: mkdir " + file.string() + ": Not a directory"},
      {dir_, "failed to open perf log file: open " + dir_.string() + ": Is a directory"},
      {"/dev/full", "failed to write header: write /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    auto logger = MakeLogger(c.path.string());
    auto started = logger->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.message);
    EXPECT_FALSE(logger->IsRunning());
    // Stop after a failed Start finds running_ false and returns Ok.
    EXPECT_TRUE(logger->Stop());
  }
}

TEST_F(PerfLoggerTest, LinkPointsAtThisRunsLog) {
  const std::string path = PerfLogPath(dir_.string(), "2026-01-01_12-00-00");
  // A plain file already holds the name, so the link has to replace it.
  std::ofstream(dir_ / "perf.log") << "old";
  LinkPerfLog(path);
  EXPECT_TRUE(fs::is_symlink(dir_ / "perf.log"));
  // The target is a bare file name, resolved from the link's own folder, so the link still works
  // if the folder is moved.
  EXPECT_EQ(fs::read_symlink(dir_ / "perf.log"), "perf_2026-01-01_12-00-00.log");
}

}  // namespace
}  // namespace qv::service::stall_detector
