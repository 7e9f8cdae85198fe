/*
 * Exercises the log pipeline from the noise filter through the queued file writer to the remote
 * shipper, plus rotation, the symlink and the takeover of the process's output. Most tests put an
 * in-memory sink where the log file would be and a fake clock where time matters, so a hung disk
 * and its time limit can be played through without real waiting. Semaphores in the sink pin the
 * writer thread at a known point before the test goes on. File tests work in a temporary directory
 * of their own, and the full setup runs in a child process whose files the parent then reads.
 */
#include "common/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/guard.h"
#include "common/remote_log.h"
#include "testing/clock/fake_clock.h"

namespace qv::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A directory of its own for each instance, deleted with everything in it when the instance goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-logging-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a modifiable string and not
    // the path's own constant text.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Touch(const fs::path& p) { std::ofstream(p) << "old"; }

// Collects what is written; can hold the first write until released.
class MemoryWriter : public Writer {
 public:
  // The hold comes before mu_ is taken, so Text can still be called while a write is stuck.
  // entered_ tells the test that the writer thread has arrived; release_ lets it go on.
  Result<size_t> Write(std::string_view data) override {
    // The exchange clears the flag as it reads it, so one setting of hold_ stalls one write and
    // the following ones pass.
    if (hold_.exchange(false)) {
      entered_.release();
      release_.acquire();
    }
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

  std::atomic<bool> hold_{false};
  std::binary_semaphore entered_{0};
  std::binary_semaphore release_{0};
  std::mutex mu_;
  std::string text_;
};

TEST(LogFilter, DropsHostChatter) {
  // The two flags part where the colon is missing: "Runtime call" is kept as a logger line but
  // dropped as a host message. The last rows are near misses in case, spacing or brackets that
  // both filters must let through.
  struct Case {
    std::string_view text;
    bool line_dropped;
    bool host_dropped;
  } cases[] = {
      {"2026/12/17 01:02:03 Binding call: App.Start", true, true},
      {"x Runtime call: y", true, true},
      {"Asset Request: /index.html", true, true},
      {"[AssetServer] serving", true, true},
      {"AssetFileServerFS open", true, true},
      {"Binding call without colon", false, true},
      {"Runtime call", false, true},
      {"binding call: lower case", false, false},
      {"[App] started", false, false},
      {"01:02:03 a: b: Runtime call:", true, true},
      {"Asset Request", false, true},
      {"AssetAssetFileServerFS", true, true},
      {"[[AssetServer]]", true, true},
      {"Assets: [Asset Server] AssetFile", false, false},
      {"AssetServer] Bind Run", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFilteredLogLine(c.text), c.line_dropped) << c.text;
    EXPECT_EQ(IsFilteredHostMessage(c.text), c.host_dropped) << c.text;
  }
}

// Derived handlers share the `handled` list of the one they came from and lengthen its prefix, so
// the root's list shows both what got through and by which chain of calls.
class RecordingHandler : public SlogHandler {
 public:
  explicit RecordingHandler(std::string prefix = "") : prefix_(std::move(prefix)) {}
  bool Enabled(int level) const override { return level >= 0; }
  Status Handle(const SlogRecord& r) override {
    handled->push_back(prefix_ + r.message);
    return Ok();
  }
  std::shared_ptr<SlogHandler> WithAttrs(std::vector<std::pair<std::string, std::string>> attrs) override {
    // Only the first attribute goes into the prefix; at() throws on an empty list.
    auto h = std::make_shared<RecordingHandler>(prefix_ + attrs.at(0).first + "=" + attrs.at(0).second + " ");
    h->handled = handled;
    return h;
  }
  std::shared_ptr<SlogHandler> WithGroup(std::string name) override {
    auto h = std::make_shared<RecordingHandler>(prefix_ + name + ".");
    h->handled = handled;
    return h;
  }
  std::shared_ptr<std::vector<std::string>> handled = std::make_shared<std::vector<std::string>>();

 private:
  std::string prefix_;
};

TEST(FilteredSlogHandler, DropsHostChatterAndWrapsDerivedHandlers) {
  auto inner = std::make_shared<RecordingHandler>();
  auto h = NewFilteredSlogHandler(inner);
  EXPECT_TRUE(h->Enabled(0));
  EXPECT_FALSE(h->Enabled(-4));
  // Dropping a record still counts as success; the list compared at the end shows that it never
  // reached the inner handler.
  EXPECT_TRUE(h->Handle({.message = "Binding call App.Start"}));
  EXPECT_TRUE(h->Handle({.message = "window shown"}));
  auto derived = h->WithAttrs({{"k", "v"}})->WithGroup("g");
  // A derived handler that was not wrapped again would let chatter through. The prefix grows from
  // "k=v " to "k=v g.", which gives "k=v g.loaded" below.
  ASSERT_TRUE(std::dynamic_pointer_cast<FilteredSlogHandler>(derived));
  EXPECT_TRUE(derived->Handle({.message = "Asset Request /x"}));
  EXPECT_TRUE(derived->Handle({.message = "loaded"}));
  EXPECT_EQ(*inner->handled, (std::vector<std::string>{"window shown", "k=v g.loaded"}));
}

TEST(FilteredWriter, FilteredLinesReachNeitherFileNorShipper) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto file = std::make_shared<MemoryWriter>();
  auto remote = NewRemoteLogWriter(clock);
  // Without an AsyncWriter the lines go straight to the base writer, so the file's text can be
  // compared right after each Write.
  FilteredWriter w(file, nullptr, NewRemoteLogInterceptor(remote));
  std::string dropped = "2026/12/17 01:02:03 Binding call: App.Start\n";
  std::string kept = "2026/12/17 01:02:03 [App] Binding call without colon\n";
  EXPECT_EQ(w.Write(dropped), dropped.size());
  EXPECT_EQ(w.Write(kept), kept.size());
  EXPECT_EQ(file->Text(), kept);
  // No sender is attached, so a flush returns early and the record stays pending.
  auto pending = remote->Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The date, the time and their two spaces take 10 + 1 + 8 + 1 = 20 bytes, which the shipper cuts
  // off along with the newline.
  EXPECT_EQ(pending[0].text, "[App] Binding call without colon");
  w.Stop();
  w.Write(kept);
  EXPECT_EQ(file->Text(), kept);  // nothing reaches the file after Stop
}

TEST(AsyncWriter, FullQueueDropsFileLinesButShipsThem) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto file = std::make_shared<MemoryWriter>();
  auto remote = NewRemoteLogWriter(clock);
  // Set before the first line is queued, so that the writer thread is certain to stall on it.
  file->hold_ = true;
  FilteredWriter w(file, NewAsyncWriter(file, clock), NewRemoteLogInterceptor(remote));
  w.Write("first\n");
  file->entered_.acquire();  // the writer thread is stuck with "first"
  std::string expected = "first\n";
  for (size_t i = 1; i <= AsyncWriterBufferSize + 5; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    w.Write(line);
    // "first" is still pending, so room is left for BufferSize - 1 more.
    if (i < AsyncWriterBufferSize) expected += line;
  }
  // Must come before Stop: a writer still held could not drain, and nothing here advances the fake
  // clock to end the wait.
  file->release_.release();
  w.Stop();
  EXPECT_EQ(file->Text(), expected);
  auto pending = remote->Pending();
  ASSERT_FALSE(pending.empty());
  // The newest line is 10005, which the file never got: a full file queue does not keep a line
  // from the shipper.
  EXPECT_EQ(pending.back().text, "line " + std::to_string(AsyncWriterBufferSize + 5));
}

TEST(AsyncWriter, StopIsBoundedWhenTheDiskHangs) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto file = std::make_shared<MemoryWriter>();
  file->hold_ = true;
  auto w = NewAsyncWriter(file, clock);
  w->Write("stuck\n");
  file->entered_.acquire();
  w->Write("queued\n");
  std::atomic<bool> stopped{false};
  // Stop blocks until the clock is advanced, so it needs a thread other than the one advancing it.
  std::thread stopper([&] {
    w->Stop();
    stopped = true;
  });
  // Waits until Stop is really waiting on the clock. Time advanced earlier would not count towards
  // a timer that is created later.
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_FALSE(stopped);
  clock->Advance(AsyncWriterStopTimeout);
  stopper.join();
  EXPECT_TRUE(stopped);
  w.reset();  // the stuck thread keeps what it needs
  file->release_.release();
  // The writer thread can no longer be joined, so its result is polled for, up to 1000 times 5 ms,
  // about 5 s of real time. Both lines must arrive, although Stop gave up before either was
  // written.
  for (int i = 0; i < 1000 && file->Text() != "stuck\nqueued\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(file->Text(), "stuck\nqueued\n");
}

// The process logger over the file writer, which shares the logger's lock:
// lines of threads logging at once, and of one writing to the output
// directly, reach the file whole, each thread's in its order, all of them by
// Stop.
TEST(FilteredWriter, LinesOfManyThreadsReachTheFileWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  auto file = std::make_shared<MemoryWriter>();
  auto filtered = SetupFilteredLoggingAsync(file, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filtered] {
      for (int i = 0; i < kLines; ++i) {
        if (t == 0) {
          // Bypasses the logger, so the line brings its own 20-byte stamp and newline.
          filtered->Write(fmt::format("2026/12/17 01:02:03 [T0] line {}\n", i));
        } else {
          // The tail grows from 0 to 299 dots and starts over, so a line that was cut or mixed
          // with another fails the exact comparison below.
          Logf("[T{}] line {}{}", t, i, std::string(static_cast<size_t>(i % 300), '.'));
        }
      }
    });
  }
  // All threads must be done before Stop, since lines offered after it do not reach the file.
  for (auto& th : threads) th.join();
  filtered->Stop();
  SetLogOutput(nullptr);

  std::istringstream text(file->Text());
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    int t = -1;
    int i = -1;
    // Guards the skip over the 20-byte stamp in the next step.
    ASSERT_GT(line.size(), 20u);
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "[T%d] line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // next[t] is the number due from thread t, so a lost, repeated or swapped line shows up as a
    // mismatch.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
    const std::string dots(t == 0 ? 0 : static_cast<size_t>(i % 300), '.');
    EXPECT_EQ(line.substr(20), fmt::format("[T{}] line {}{}", t, i, dots));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogRotation, KeepsFiveNewestOfEachKind) {
  TempDir dir;
  for (int i = 1; i <= 7; ++i) {
    Touch(dir.path() / fmt::format("quorvane_2026-01-0{}_10-00-00.log", i));
    Touch(dir.path() / fmt::format("perf_2026-01-0{}_10-00-00.log", i));
  }
  for (int i = 1; i <= 3; ++i) Touch(dir.path() / fmt::format("err-2026-01-0{}_10-00-00.log", i));
  // Matches prefix and suffix and sorts before the dated names, so it would be the first to go if
  // directories were counted.
  fs::create_directory(dir.path() / "quorvane_0-folder.log");
  // Sorts after the dated names; if it were counted as a log, it would take one of the five places
  // and 2026-01-03 would be deleted.
  Touch(dir.path() / "quorvane_notes.txt");
  // Has no underscore after "quorvane", so the prefix "quorvane_" does not match the link.
  fs::create_symlink("quorvane_2026-01-07_10-00-00.log", dir.path() / "quorvane.log");

  ASSERT_TRUE(RemoveOldLogs(dir.path().string(), {"quorvane_", "perf_"}, "Warning: failed to remove old log file"));
  ASSERT_TRUE(RemoveOldLogs(dir.path().string(), {"err-"}, "Warning: failed to remove old stderr file"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. In byte order "." comes before "_", hence
  // "quorvane.log" ahead of the dated names.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {
      "err-2026-01-01_10-00-00.log",      "err-2026-01-02_10-00-00.log",      "err-2026-01-03_10-00-00.log",
      "perf_2026-01-03_10-00-00.log",     "perf_2026-01-04_10-00-00.log",     "perf_2026-01-05_10-00-00.log",
      "perf_2026-01-06_10-00-00.log",     "perf_2026-01-07_10-00-00.log",     "quorvane.log",
      "quorvane_0-folder.log",            "quorvane_2026-01-03_10-00-00.log", "quorvane_2026-01-04_10-00-00.log",
      "quorvane_2026-01-05_10-00-00.log", "quorvane_2026-01-06_10-00-00.log", "quorvane_2026-01-07_10-00-00.log",
      "quorvane_notes.txt",
  };
  EXPECT_EQ(names, want);
  EXPECT_FALSE(RemoveOldLogs((dir.path() / "missing").string(), {"err-"}, "w"));
}

TEST(CreateLogSymlink, ReplacesAnyEntryWithARelativeLink) {
  TempDir dir;
  auto link = dir.path() / "perf.log";
  Touch(link);  // a plain file in the way
  ASSERT_TRUE(CreateLogSymlink(link.string(), (dir.path() / "perf_2026-01-01_10-00-00.log").string()));
  EXPECT_EQ(fs::read_symlink(link), "perf_2026-01-01_10-00-00.log");
  // The first link's target was never created. A check that follows the link would find nothing
  // there, yet the entry still blocks a new link of that name.
  ASSERT_TRUE(CreateLogSymlink(link.string(), "/elsewhere/perf_b.log"));  // a dangling link is replaced too
  EXPECT_EQ(fs::read_symlink(link), "perf_b.log");
  auto bad = CreateLogSymlink((dir.path() / "no-such-dir" / "x.log").string(), "t.log");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to create symlink: "));
}

TEST(StripURLQuery, RemovesQueryAndFragment) {
  EXPECT_EQ(StripURLQuery("quorvane://callback?key=secret-key&x=1"), "quorvane://callback");
  EXPECT_EQ(StripURLQuery("https://h/p#key=secret"), "https://h/p");
  EXPECT_EQ(StripURLQuery("https://h/p"), "https://h/p");
}

// SetupLogging takes over the process's standard output and error, so it runs
// in a child process.
void RunLoggingChild(const fs::path& data_parent) {
  ::setenv("LOCALAPPDATA", data_parent.c_str(), 1);
  ::setenv("TZ", "NST+3:30", 1);
  ::tzset();
  // A separate exit code sets a failed setup apart from the 0 that the parent expects.
  if (!SetupLogging()) std::exit(2);
  std::printf("printed to stdout\n");
  // Pushes the text out of the stdio buffer now, so it does not wait there until exit.
  std::fflush(stdout);
  std::fprintf(stderr, "printed to stderr\n");
  Log("[Test] hello");
  Log("Binding call: hidden");
  RunGuarded("[PANIC] test task panic: ", [] { throw std::runtime_error("boom"); });
  // Goes to the file directly, past the logger, its stamp and its filter.
  if (auto f = GetLogFile()) (void)f->Write("host record\n");
  StopLogging();
  Log("[Test] after stop");
  // The death test needs the child to exit by itself; returning from the function would count as a
  // failure.
  std::exit(0);
}

TEST(SetupLoggingDeathTest, RedirectsOutputRotatesAndWritesBanner) {
  TempDir dir;
  fs::path data = dir.path() / "Quorvane";
  // The child gets the parent directory as LOCALAPPDATA and finds its data folder here, so
  // rotation meets the files planted below.
  fs::create_directories(data);
  for (int i = 1; i <= 7; ++i) Touch(data / fmt::format("quorvane_2020-01-0{}_10-00-00.log", i));
  for (int i = 1; i <= 3; ++i) Touch(data / fmt::format("err-2020-01-0{}_10-00-00.log", i));

  EXPECT_EXIT(RunLoggingChild(dir.path()), ::testing::ExitedWithCode(0), "");

  std::vector<fs::path> runs, errs;
  for (const auto& e : fs::directory_iterator(data)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("quorvane_")) runs.push_back(e.path());
    if (n.starts_with("err-")) errs.push_back(e.path());
  }
  std::sort(runs.begin(), runs.end());
  std::sort(errs.begin(), errs.end());
  // Five of the seven old logs survive and this run adds one. The three old error logs are below
  // the limit, so all stay and the new one makes four.
  ASSERT_EQ(runs.size(), 6u);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(runs[0].filename(), "quorvane_2020-01-03_10-00-00.log");
  // The planted names are from 2020, so this run's file sorts last.
  EXPECT_EQ(fs::read_symlink(data / "quorvane.log"), runs.back().filename());

  std::string run = ReadFile(runs.back());
  EXPECT_THAT(run, HasSubstr(" === Quorvane started ===\n"));
  EXPECT_THAT(run, HasSubstr(" [App] qv-desk version="));
  EXPECT_THAT(run, HasSubstr(" [App] OS: linux/"));
  // In a TZ string a positive offset lies west of Greenwich, so "NST+3:30" is shown as UTC-3:30.
  EXPECT_THAT(run, HasSubstr(" [App] Timezone: NST (UTC-3:30)\n"));
  EXPECT_THAT(run, HasSubstr(" [Test] hello\n"));
  EXPECT_THAT(run, HasSubstr("printed to stdout\n"));
  EXPECT_THAT(run, HasSubstr(" [PANIC] test task panic: boom\n"));
  EXPECT_THAT(run, HasSubstr("host record\n"));
  EXPECT_THAT(run, Not(HasSubstr("Binding call")));
  EXPECT_THAT(run, Not(HasSubstr("after stop")));

  std::string err = ReadFile(errs.back());
  EXPECT_THAT(err, ::testing::StartsWith("=== Quorvane stderr log started at "));
  EXPECT_THAT(err, HasSubstr("printed to stderr\n"));
  EXPECT_THAT(err, Not(HasSubstr("[Test] hello")));
  struct stat st;
  ASSERT_EQ(::stat(runs.back().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace qv::common
