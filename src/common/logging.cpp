/*
 * Sends each log line through a word filter to the local log file and to the remote shipper.
 * FilteredWriter queues the line in an AsyncWriter under the logger's output lock, and a thread of
 * its own later writes the whole queue in one go without that lock. SetupLogging prepares the
 * folder and files, redirects standard output and error, and only then installs this chain;
 * StopLogging ends the remote part first and the local one after it. The process-wide pieces sit
 * in one struct whose mutex is held just to copy or set them.
 */
#include "common/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/thread_name.h"
#include "common/remote_log.h"
#include "common/system/data_folder.h"
#include "common/version_info.h"

namespace qv::common {
namespace fs = std::filesystem;

namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated. On an error the bytes already written stay in the file.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(fmt::format("write: {}", std::strerror(errno))));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<size_t> FdWriter::Write(std::string_view data) {
  if (auto st = WriteAll(fd_, data); !st) return std::unexpected(st.error());
  return data.size();
}

// ---------------------------------------------------------------------------
// AsyncWriter

struct AsyncWriter::State {
  // How long the writer keeps collecting after a batch before it goes to
  // sleep; while it lingers, callers do not wake it, so a steady stream of
  // lines costs one wake-up per linger period instead of one per line.
  static constexpr std::chrono::milliseconds kLinger{2};

  // A batch buffer that grew beyond this is let go after its write, so a
  // burst does not pin its memory for the rest of the run.
  static constexpr size_t kKeptBatchBytes = 64 * 1024;

  std::shared_ptr<Writer> underlying;
  size_t capacity = 0;
  std::mutex own_mu;
  std::mutex* mu = &own_mu;  // guards everything below but `thread`
  bool callers_hold_mu = false;
  std::condition_variable cv;
  // The queued lines, whole and in order, in one buffer: a caller appends
  // its bytes and the writer takes the buffer by swapping, so neither side
  // allocates per line in steady use.
  std::string queue;
  size_t queued_lines = 0;
  // Counted against the capacity along with the queued lines, so a slow write does not make room
  // for a second full queue.
  size_t in_flight = 0;   // lines taken by the writer thread and not yet written
  bool sleeping = false;  // the writer waits for a caller to wake it
  bool stopping = false;
  std::stop_source stopped;  // raised by the writer thread when it has ended
  std::thread thread;

  // Ends the linger early: with a capacity of 100 it becomes true at 50 queued lines, which leaves
  // room for more while the writer takes the batch.
  bool Urgent() const { return stopping || queued_lines >= capacity / 2; }

  // Body of the writer thread. The mutex is held except during the write itself, so callers can go
  // on queueing while the disk is slow. The loop ends only when stopping is set and the queue is
  // empty, so lines accepted before Stop are still written.
  void Run() {
    std::string batch;
    std::unique_lock lock(*mu);
    for (;;) {
      if (queued_lines == 0 && !stopping) {
        // Ordinary lines that arrive now do not signal; the time-out finds them. Only an empty
        // queue after the full linger leads to the sleep below.
        cv.wait_for(lock, kLinger, [&] { return Urgent(); });
        if (queued_lines == 0 && !stopping) {
          // Set and read under the same mutex: a caller either sees the flag and signals, or has
          // queued its line before the wait checks its condition. No wake-up is lost.
          sleeping = true;
          cv.wait(lock, [&] { return stopping || queued_lines != 0; });
          sleeping = false;
        }
      }
      if (queued_lines == 0) break;  // stopping and drained
      // The batch is empty here, so the swap leaves an empty queue that reuses the buffer of an
      // earlier batch.
      batch.swap(queue);
      in_flight = queued_lines;
      queued_lines = 0;
      lock.unlock();
      // One write per batch keeps the lines whole and in order; errors are
      // ignored (there is nowhere left to report them).
      RunGuarded("[PANIC] async log writer panic: ", [&] { (void)underlying->Write(batch); });
      // clear() keeps the allocated memory; only replacing the string gives it back.
      if (batch.capacity() > kKeptBatchBytes) {
        batch = std::string();
      } else {
        batch.clear();
      }
      lock.lock();
      in_flight = 0;
    }
    lock.unlock();
    // Last step of the thread: it ends the timed wait in Stop, after which the join has only the
    // thread's exit to wait for.
    stopped.request_stop();
  }
};

// With callers_lock the writer has no mutex of its own in use: each caller of Write must already
// hold that lock, and the lock must outlive the writer thread, even a detached one.
AsyncWriter::AsyncWriter(std::shared_ptr<Writer> underlying, std::shared_ptr<Clock> clock, size_t capacity,
                         std::mutex* callers_lock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)) {
  state_->underlying = std::move(underlying);
  state_->capacity = capacity;
  if (callers_lock) {
    state_->mu = callers_lock;
    state_->callers_hold_mu = true;
  }
  // Started last, because Run reads the mutex pointer, the capacity and the underlying writer set
  // above. The thread holds the state, not this object, so it can go on after the object is gone.
  state_->thread = std::thread([st = state_] {
    NameThisThread("qv-log");
    st->Run();
  });
}

AsyncWriter::~AsyncWriter() { Stop(); }

// Queues the line without waiting for the disk. The full length is returned for a dropped line
// too, so a caller cannot tell the difference.
size_t AsyncWriter::Write(std::string_view line) {
  State& st = *state_;
  std::unique_lock<std::mutex> lock;
  if (!st.callers_hold_mu) lock = std::unique_lock(*st.mu);
  // With a capacity of 100 and 60 lines in flight, 40 more are accepted and the next one is
  // dropped.
  if (st.stopping || st.queued_lines + st.in_flight >= st.capacity) return line.size();
  st.queue.append(line);
  ++st.queued_lines;
  // The count grows by one and restarts at 0 with each batch, so the equality signals a lingering
  // writer at most once per batch, where >= would signal for every later line.
  if (st.sleeping || st.queued_lines == st.capacity / 2) {
    // Under a shared lock the woken writer waits for the caller to let go.
    if (lock) lock.unlock();
    st.cv.notify_one();
  }
  return line.size();
}

// Takes the mutex itself, so it must not be called with a shared callers_lock held. Later calls
// return without effect, and concurrent ones wait until the first is through.
void AsyncWriter::Stop() {
  std::call_once(stop_once_, [&] {
    {
      std::lock_guard lock(*state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_one();
    auto timer = clock_->NewTimer(AsyncWriterStopTimeout);
    // False when the thread raised its token before the time ran out.
    bool timed_out = timer->Wait(state_->stopped.get_token());
    timer->Stop();
    // A writer stuck in the disk holds its own reference to the state and
    // ends whenever the write returns.
    if (timed_out) {
      // A std::thread that is still joinable when destroyed ends the process, so it has to be
      // detached if it is not joined.
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  });
}

std::unique_ptr<AsyncWriter> NewAsyncWriter(std::shared_ptr<Writer> underlying, std::shared_ptr<Clock> clock,
                                            size_t capacity, std::mutex* callers_lock) {
  return std::make_unique<AsyncWriter>(std::move(underlying), std::move(clock), capacity, callers_lock);
}

// ---------------------------------------------------------------------------
// Filters

namespace {

// These words keep the colon that the host words below leave out: "Binding call 12" passes as a
// log line but is dropped as a host message.
constexpr std::string_view kLineFilter[] = {"Binding call:", "Runtime call:", "Asset Request:", "[AssetServer]",
                                            "AssetFileServerFS"};
constexpr std::string_view kHostFilter[] = {"Binding call", "Runtime call", "Asset Request", "[AssetServer]",
                                            "AssetFileServerFS"};

template <size_t N>
bool ContainsAny(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Every line passes through this filter, so it does not search for each
// word in turn. Each word holds one of a few capital letters that log lines
// seldom have; the line is searched for those letters and compared with a
// word only where its letter stands.
constexpr std::string_view kAnchorLetters = "ABR";

// Position of the word's first anchor letter: 0 for "Asset Request:", 1 for "[AssetServer]".
constexpr size_t AnchorOffset(std::string_view word) { return word.find_first_of(kAnchorLetters); }

// A word without an anchor letter would be indexed at npos in the filter. A new word therefore
// needs an A, B or R, or its letter has to join kAnchorLetters.
static_assert(std::ranges::all_of(kLineFilter,
                                  [](std::string_view w) { return AnchorOffset(w) != std::string_view::npos; }));

// In "x [AssetServer] y" the A is found at index 3; the word has its A at offset 1, so the
// comparison starts at index 2 and matches. An empty line skips the search and passes.
bool IsFilteredLogLine(std::string_view line) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  for (char letter : kAnchorLetters) {
    for (const char* at = begin; at != end; ++at) {
      at = static_cast<const char*>(std::memchr(at, letter, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      for (auto w : kLineFilter) {
        const size_t offset = AnchorOffset(w);
        // The offset check keeps the comparison from starting before the line: in "AssetServer]
        // up" the A stands at index 0, so "[AssetServer]" is not tried there.
        if (w[offset] == letter && static_cast<size_t>(at - begin) >= offset &&
            std::string_view(at - offset, static_cast<size_t>(end - at) + offset).starts_with(w)) {
          return true;
        }
      }
    }
  }
  return false;
}

bool IsFilteredHostMessage(std::string_view message) { return ContainsAny(message, kHostFilter); }

// A dropped record is reported as handled, so the filter never looks like a failure to the caller.
Status FilteredSlogHandler::Handle(const SlogRecord& record) {
  if (IsFilteredHostMessage(record.message)) return Ok();
  return inner_->Handle(record);
}

// The inner handler returns a new handler, which has to be wrapped again or records logged through
// it would bypass the filter. WithGroup does the same.
std::shared_ptr<SlogHandler> FilteredSlogHandler::WithAttrs(std::vector<std::pair<std::string, std::string>> attrs) {
  return NewFilteredSlogHandler(inner_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<SlogHandler> FilteredSlogHandler::WithGroup(std::string name) {
  return NewFilteredSlogHandler(inner_->WithGroup(std::move(name)));
}

std::shared_ptr<FilteredSlogHandler> NewFilteredSlogHandler(std::shared_ptr<SlogHandler> inner) {
  return std::make_shared<FilteredSlogHandler>(std::move(inner));
}

// ---------------------------------------------------------------------------
// FilteredWriter

FilteredWriter::FilteredWriter(std::shared_ptr<Writer> base, std::unique_ptr<AsyncWriter> async,
                               std::shared_ptr<RemoteLogInterceptor> remote)
    : base_(std::move(base)), async_(std::move(async)), remote_(std::move(remote)) {}

FilteredWriter::~FilteredWriter() { Stop(); }

// Must be called with LogOutputLock() held, since the async writer made in
// SetupFilteredLoggingAsync relies on it instead of locking. A filtered line reaches neither the
// file nor the remote side. After Stop only the local part is skipped; the remote interceptor is
// still given the line.
void FilteredWriter::WriteLine(std::string_view line) {
  if (IsFilteredLogLine(line)) return;
  if (!stopped_.load(std::memory_order_acquire)) {
    if (async_) {
      async_->Write(line);
    } else if (base_) {
      (void)base_->Write(line);
    }
  }
  if (remote_) remote_->Write(line);
}

// For callers that do not hold the output lock; it is taken here, so calling this with the lock
// held would deadlock.
size_t FilteredWriter::Write(std::string_view line) {
  std::lock_guard lock(LogOutputLock());
  WriteLine(line);
  return line.size();
}

// The flag goes up first, so new lines skip the queue while the async writer drains it. That
// writer's Stop takes the output lock, so the caller must not hold it.
void FilteredWriter::Stop() {
  stopped_.store(true, std::memory_order_release);
  if (async_) async_->Stop();
}

// ---------------------------------------------------------------------------
// Process-wide logging state

namespace {

// The mutex guards all the other fields. Users copy a pointer out and let go of the mutex before
// they call anything on it.
struct Globals {
  std::mutex mu;
  std::shared_ptr<RemoteLogWriter> remote;
  std::shared_ptr<FilteredWriter> filtered;
  WallTime startup{};
  std::string startup_str;
  std::shared_ptr<Writer> log_file;
  std::shared_ptr<Writer> stderr_file;
};

// Never destroyed: the logger may be used until the very end of the process.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

// The expanded layout has to fit 64 bytes with its terminator; the startup stamp, such as
// 2026-12-17_04-05-06, takes 20.
std::string LocalTime(WallTime when, const char* layout) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

void PrintStderr(const std::string& text) { (void)WriteAll(STDERR_FILENO, text); }

Result<int> OpenLogFile(const std::string& path) {
  // An existing file of that name is emptied. O_CLOEXEC holds for this descriptor only: the copies
  // that dup2 later puts on standard output and error do not carry it, so child programs inherit
  // those.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return fd;
}

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// "UTC+3:00", "UTC-9:30", "UTC-0:30".
std::string UtcOffsetText(long off) {
  // The sign is kept apart because whole hours can be 0: -1800 gives 0 hours and 30 minutes, and
  // "UTC-0:30" would otherwise lose its minus.
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return fmt::format("UTC{}{}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// Writes through the logger, so it belongs after the output has been installed; otherwise the
// banner would miss the run's log file.
void LogBanner(WallTime startup) {
  Log("=== Quorvane started ===");
  VersionInfo v = GetVersionInfo();
  Logf("[App] qv-desk version={} build_number={} build_date={} changeset={}", v.version, v.package_version,
       v.build_date, v.changeset);
  Logf("[App] OS: {}/{} {}", "linux", kArch, system::GetOSVersion());
  std::time_t t = std::chrono::system_clock::to_time_t(startup);
  std::tm tm{};
  localtime_r(&t, &tm);
  Logf("[App] Timezone: {} ({})", tm.tm_zone ? tm.tm_zone : "", UtcOffsetText(tm.tm_gmtoff));
}

}  // namespace

std::shared_ptr<FilteredWriter> SetupFilteredLoggingAsync(std::shared_ptr<Writer> base,
                                                          std::shared_ptr<RemoteLogWriter> remote,
                                                          std::shared_ptr<Clock> clock) {
  std::shared_ptr<RemoteLogInterceptor> interceptor;
  if (remote) interceptor = NewRemoteLogInterceptor(remote);
  // Sharing the logger's output lock means one lock per line instead of two. The base is copied
  // here and moved only in the next statement.
  auto async = NewAsyncWriter(base, std::move(clock), AsyncWriterBufferSize, &LogOutputLock());
  auto filtered = std::make_shared<FilteredWriter>(std::move(base), std::move(async), std::move(interceptor));
  {
    std::lock_guard lock(G().mu);
    G().filtered = filtered;
  }
  SetLogOutput(filtered);
  return filtered;
}

std::shared_ptr<Writer> GetLogFile() {
  std::lock_guard lock(G().mu);
  return G().log_file;
}

std::shared_ptr<Writer> GetStderrFile() {
  std::lock_guard lock(G().mu);
  return G().stderr_file;
}

Result<std::string> GetLogFolder() { return system::GetLocalDataFolder(); }

std::string GetStartupTimestampStr() {
  std::lock_guard lock(G().mu);
  return G().startup_str;
}

WallTime GetStartupTimestamp() {
  std::lock_guard lock(G().mu);
  return G().startup;
}

// Keeps the five files per prefix whose names sort last, which are the newest as long as the names
// carry a fixed-width timestamp from year to second. A folder that cannot be read is an error and
// nothing is removed; a file that cannot be removed is only logged.
Status RemoveOldLogs(const std::string& folder, std::initializer_list<std::string_view> prefixes,
                     std::string_view removal_warning) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(Error(fmt::format("open {}: {}", folder, ec.message())));

  for (auto prefix : prefixes) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
      std::error_code dir_ec;
      if (fs::is_directory(e.symlink_status(dir_ec))) continue;  // a link is not a folder
      std::string name = e.path().filename().string();
      // The 4 is the length of ".log", so prefix and ending cannot overlap. The link
      // "quorvane.log" lacks the underscore of "quorvane_" and is therefore left alone.
      if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log")) {
        names.push_back(std::move(name));
      }
    }
    if (names.size() <= 5) continue;
    std::sort(names.begin(), names.end());
    // With 8 names the indexes 0, 1 and 2 go and the last five stay.
    for (size_t i = 0; i + 5 < names.size(); ++i) {
      std::string path = (fs::path(folder) / names[i]).string();
      if (::unlink(path.c_str()) != 0) {
        Logf("{} {}: {}", removal_warning, path, ErrnoError("remove", path, errno));
      }
    }
  }
  return Ok();
}

Status CreateLogSymlink(const std::string& link_path, const std::string& target_path) {
  // lstat looks at the link itself, so a link whose target was removed is found too; stat would
  // report it as absent and symlink would then fail on the existing name.
  struct stat st;
  if (::lstat(link_path.c_str(), &st) == 0) {
    if (::unlink(link_path.c_str()) != 0) {
      return WrapFail("failed to remove existing symlink", ErrnoError("remove", link_path, errno));
    }
  }
  // Only the file name is stored, so the link resolves inside its own folder and the target has to
  // be there as well.
  std::string target = fs::path(target_path).filename().string();
  if (::symlink(target.c_str(), link_path.c_str()) != 0) {
    return WrapFail("failed to create symlink",
                    Error(fmt::format("symlink {} {}: {}", target, link_path, std::strerror(errno))));
  }
  return Ok();
}

// Without a data folder or a run log the setup fails. Trouble with the cleanup, the link or the
// stderr file is only a warning, printed while standard error still leads to its original place.
Status SetupLogging(std::shared_ptr<Clock> clock) {
  auto folder = GetLogFolder();
  if (!folder) return WrapFail("failed to get local data folder", folder.error());
  // Creates only the last level of the path; a folder that already exists is fine.
  if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) {
    return WrapFail("failed to create data folder", ErrnoError("mkdir", *folder, errno));
  }

  WallTime startup = clock->Now();
  std::string startup_str = LocalTime(startup, "%Y-%m-%d_%H-%M-%S");
  {
    std::lock_guard lock(G().mu);
    G().startup = startup;
    G().startup_str = startup_str;
  }

  // Runs before the new files are opened, so the current run's log comes on top of the five kept
  // ones. Each prefix is counted on its own.
  if (auto st = RemoveOldLogs(*folder, {"quorvane_", "perf_"}, "Warning: failed to remove old log file"); !st) {
    PrintStderr(fmt::format("Warning: log cleanup failed: {}\n", st.error()));
  }
  if (auto st = RemoveOldLogs(*folder, {"err-"}, "Warning: failed to remove old stderr file"); !st) {
    PrintStderr(fmt::format("Warning: stderr rotation failed: {}\n", st.error()));
  }

  std::string run_path = (fs::path(*folder) / fmt::format("quorvane_{}.log", startup_str)).string();
  auto run_fd = OpenLogFile(run_path);
  if (!run_fd) return WrapFail("failed to open log file", run_fd.error());

  if (auto st = CreateLogSymlink((fs::path(*folder) / "quorvane.log").string(), run_path); !st) {
    PrintStderr(fmt::format("Warning: failed to create log symlink: {}\n", st.error()));
  }

  std::string err_path = (fs::path(*folder) / fmt::format("err-{}.log", startup_str)).string();
  auto err_fd = OpenLogFile(err_path);
  // Standard error shares the run log unless a file of its own can be opened.
  int stderr_fd = *run_fd;
  if (!err_fd) {
    PrintStderr(fmt::format("Warning: failed to create stderr file, using main log: {}\n", err_fd.error()));
  } else {
    stderr_fd = *err_fd;
  }

  // From here on the process's standard output and error go to the logs.
  std::fflush(stdout);
  // Text still buffered has to leave through the old descriptors; after dup2 it would land in the
  // log files.
  std::fflush(stderr);
  ::dup2(*run_fd, STDOUT_FILENO);
  ::dup2(stderr_fd, STDERR_FILENO);

  auto remote = NewRemoteLogWriter(clock);
  {
    std::lock_guard lock(G().mu);
    G().log_file = std::make_shared<FdWriter>(*run_fd);
    G().stderr_file = std::make_shared<FdWriter>(stderr_fd);
    G().remote = remote;
  }
  // This writer, the one GetLogFile returns and standard output use the same open file and its
  // offset, so their output follows on instead of overwriting.
  SetupFilteredLoggingAsync(std::make_shared<FdWriter>(*run_fd), remote, clock);

  LogBanner(startup);
  (void)WriteAll(stderr_fd, fmt::format("=== Quorvane stderr log started at {} ===\n", FormatLocalDateTime(startup)));
  return Ok();
}

// The pointers are copied first because stopping can wait for a slow disk, and the getters need
// the mutex meanwhile. Lines logged while the remote writer stops can still reach the file.
// Without a prior setup both pointers are null and nothing happens.
void StopLogging() {
  std::shared_ptr<RemoteLogWriter> remote;
  std::shared_ptr<FilteredWriter> filtered;
  {
    std::lock_guard lock(G().mu);
    remote = G().remote;
    filtered = G().filtered;
  }
  if (remote) remote->Stop();
  if (filtered) filtered->Stop();
}

void SetRemoteLogSender(std::shared_ptr<LogSender> sender) {
  std::shared_ptr<RemoteLogWriter> remote;
  {
    std::lock_guard lock(G().mu);
    remote = G().remote;
  }
  // Before SetupLogging there is no remote writer, and the sender is dropped without a message.
  if (!remote) return;
  remote->SetSender(std::move(sender));
  Log("[Logging] Remote log sender connected");
}

std::string StripURLQuery(std::string_view url) {
  // Without a ? or # the position is npos and the whole text is kept; "a/b?x=1#y" becomes "a/b".
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace qv::common
