/*
 * Starts programs with posix_spawn and follows them until they end and are collected.
 * Process::Start and StartDetached both fill a SpawnPlan and go through Spawn, which resolves the
 * name and builds the argument and environment arrays. For a Process, a reaper thread records the
 * exit under mu_ and then triggers the exit token, which WaitFor and KillRemainingChildren watch;
 * the destructor collects the child. Our pipe ends are non-blocking and paired with an eventfd, so
 * a close can wake a thread that waits in poll while it holds the pipe's lock.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/thread_name.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int err) { return ToLowerAscii(std::strerror(err)); }

// Resets the caller's variable to -1, so closing the same one again does nothing and cannot hit a
// descriptor number reused since.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Signals an eventfd; it stays readable from then on.
void Wake(int fd) {
  // -1 means the pipe was not asked for, so there is nobody to wake.
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

// Blocks until `fd` is ready for `events` (true) or `wake` is signalled
// (false).
bool WaitReady(int fd, short events, int wake) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read or write report the error
    }
    // The wake comes first: when both are ready, the close wins over more input or output.
    if (fds[1].revents != 0) return false;
    // Any event counts, also a hang-up or an error; the caller's next read or write then finds out
    // which.
    if (fds[0].revents != 0) return true;
  }
}

// The program to run: as given when it names a path, else found on PATH.
Result<fs::path> ResolveProgram(const fs::path& program) {
  const std::string text = program.string();
  if (text.empty()) return Fail("exec: no command");
  // A name with a slash is not checked here; if it cannot be run, posix_spawn reports why.
  if (text.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  if (auto found = FindExecutable(text, path ? path : "")) return *found;
  return Failf("exec: \"{}\": executable file not found in $PATH", text);
}

// Owns the spawn settings for one start. Copying is deleted because both copies would destroy the
// same settings.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A session of its own: own process group, no controlling terminal; and
    // default signal handling with nothing blocked, whatever ours is.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals stay ignored across exec, so without this the child would inherit the
    // SIGPIPE setting that IgnoreSigpipe makes.
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set take effect only with their flags named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Spawns with the plan; returns the pid.
Result<pid_t> Spawn(const fs::path& program, const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env, SpawnPlan& plan) {
  IgnoreSigpipe();
  auto resolved = ResolveProgram(program);
  if (!resolved) return Fail(resolved.error());
  // posix_spawn takes arrays of pointers to writable strings, ended by a null. The pointers lead
  // into arg0, copies and env_copy, so these must not change or go away before the call.
  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env_ptr = environ;
  // An environment that is set but has no entries gives the child no variables at all; only an
  // unset one inherits ours.
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  pid_t pid = -1;
  const std::string path = resolved->string();
  const int rc = ::posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), env_ptr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Failf("fork/exec {}: {}", path, ErrnoText(rc));
  return pid;
}

// si_status holds the exit code after a normal exit and the signal number otherwise, so si_code
// decides which field it fills. A child ended by signal 9 becomes code -1, signal 9.
ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus status;
  if (si.si_code == CLD_EXITED) {
    status.code = si.si_status;
  } else {
    status.signal = si.si_status;
    status.code = -1;
  }
  return status;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  const char* name = ::strsignal(signal);
  return fmt::format("signal: {}", name ? ToLowerAscii(name) : fmt::format("{}", signal));
}

void IgnoreSigpipe() {
  // The check runs once per process, so a later change of the SIGPIPE setting is neither noticed
  // nor undone.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    // With SA_SIGINFO the handler is in the other member, sa_sigaction, so sa_handler means
    // something only without that flag.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

bool IsExecutableFile(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
  // folders, whose execute bit only means they may be entered.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Cuts the list at each ':' and tries the pieces in order. "/a::/b" gives "/a", the current folder
// and "/b", with start at 0, 3 and 4; then start is 7, past the size of 6, and the loop ends.
std::optional<fs::path> FindExecutable(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // "<=" rather than "<" so that a trailing ':' still yields its last, empty entry.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    fs::path candidate = dir.empty() ? fs::path(".") / std::string(name) : fs::path(std::string(dir)) / std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result<fs::path> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("readlink /proc/self/exe: {}", ec.message());
  return exe.parent_path();
}

namespace {
// Every Process not destroyed yet, for the last check at exit.
std::mutex g_live_mu;
// Allocated once and never deleted, so a Process destroyed late, during static destruction, still
// finds the set. Hold g_live_mu while using it.
std::set<Process*>& LiveProcesses() {
  static auto* live = new std::set<Process*>();
  return *live;
}
}  // namespace

size_t KillRemainingChildren(std::chrono::milliseconds bound) {
  std::vector<std::stop_token> running;
  {
    // A Process being destroyed waits here before it leaves the set, so every
    // pointer stays valid while the lock is held.
    std::lock_guard lock(g_live_mu);
    for (Process* p : LiveProcesses()) {
      // A child that has already ended is neither signalled nor counted.
      if (p->Exited()) continue;
      p->Kill();
      // The token shares ownership of the stop state, so it can be polled after the lock is
      // released, even if the Process is destroyed meanwhile.
      running.push_back(p->ExitToken());
    }
  }
  // One deadline for all children together: with a bound of 10 s, three stubborn children cost
  // about 10 s, not 30.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& exited : running) {
    while (!exited.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return running.size();
}

Result<std::unique_ptr<Process>> Process::Start(const fs::path& program, const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  std::unique_ptr<Process> proc(new Process());
  int in[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    CloseFd(in[0]);
    CloseFd(in[1]);
    CloseFd(err[0]);
    CloseFd(err[1]);
  };
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  if (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    // Kept before close_all, whose close calls may overwrite errno.
    const int e = errno;
    close_all();
    return Failf("pipe: {}", ErrnoText(e));
  }

  SpawnPlan plan;
  // dup2 clears close-on-exec on the child's copy only.
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&plan.actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&plan.actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&plan.actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&plan.actions, 2, "/dev/null", O_WRONLY, 0);
  }

  auto pid = Spawn(program, args, options.env, plan);
  // The child has its own copies now. If we kept err[1], ReadStderr would never see the end; if we
  // kept in[0], a write to a child that has gone would not fail with EPIPE.
  CloseFd(in[0]);
  CloseFd(err[1]);
  if (!pid) {
    close_all();
    return Fail(pid.error());
  }
  // Set before the reaper starts, because Reap reads pid_ without a lock.
  proc->pid_ = *pid;
  // The two ends of a pipe have separate status flags, so making ours non-blocking leaves the
  // child's end blocking, as programs expect.
  if (options.pipe_stdin) {
    proc->stdin_fd_ = in[1];
    in[1] = -1;
    ::fcntl(proc->stdin_fd_, F_SETFL, ::fcntl(proc->stdin_fd_, F_GETFL) | O_NONBLOCK);
    proc->stdin_wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  if (options.pipe_stderr) {
    proc->stderr_fd_ = err[0];
    err[0] = -1;
    ::fcntl(proc->stderr_fd_, F_SETFL, ::fcntl(proc->stderr_fd_, F_GETFL) | O_NONBLOCK);
    proc->stderr_wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  // The raw pointer stays good for the thread: a Process cannot be copied or moved, and its
  // destructor joins the reaper.
  Process* raw = proc.get();
  proc->reaper_ = std::jthread([raw] {
    NameThisThread("qv-reaper");
    raw->Reap();
  });
  {
    std::lock_guard lock(g_live_mu);
    LiveProcesses().insert(raw);
  }
  return proc;
}

void Process::Reap() {
  // Only wait here: the child stays a zombie until the Process is destroyed,
  // which keeps its pid, and so its group id, from being reused while Kill
  // may still signal the group.
  siginfo_t si{};
  while (true) {
    // Cleared for each try, so that after a failed wait si_pid is 0, does not match pid_, and the
    // status becomes code -1.
    si = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    break;  // ECHILD: reaped by someone else; the status is lost
  }
  {
    std::lock_guard lock(mu_);
    status_ = si.si_pid == pid_ ? FromSiginfo(si) : ExitStatus{-1, 0};
  }
  // Comes after status_ is set and mu_ released: whoever this wakes calls Exit and must find the
  // status there.
  exited_.request_stop();
}

Process::~Process() {
  {
    std::lock_guard lock(g_live_mu);
    LiveProcesses().erase(this);
  }
  // Ends whatever is left of the group (the child, or what it left behind),
  // then collects the child.
  Kill();
  // Join before waitpid. If the child were collected first, the reaper's waitid could find no
  // child and lose the status. Kill above makes sure the wait ends.
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard lock(mu_);
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
    // From here the pid may belong to another process. Setting this under the same lock as waitpid
    // means Signal sees either an uncollected child or reaped_.
    reaped_ = true;
  }
  CloseStdin();
  CloseStderr();
  // The eventfds go last, since CloseStdin and CloseStderr still write to them.
  CloseFd(stdin_wake_);
  CloseFd(stderr_wake_);
}

Result<size_t> Process::TryWriteStdin(std::span<const std::byte> data) {
  std::lock_guard lock(stdin_mu_);
  if (stdin_fd_ < 0) return Fail("write |1: file already closed");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The pipe is full: what went in so far is the result, possibly 0.
    if (r < 0 && errno == EAGAIN) break;
    return Failf("write |1: {}", ErrnoText(r < 0 ? errno : EIO));
  }
  return done;
}

Result<size_t> Process::TrySpliceStdin(std::span<const std::byte> data) {
  std::lock_guard lock(stdin_mu_);
  if (stdin_fd_ < 0) return Fail("write |1: file already closed");
  size_t done = 0;
  while (done < data.size()) {
    // The kernel only reads through the vector: the const is cast away for
    // the system's signature.
    iovec piece{const_cast<std::byte*>(data.data() + done), data.size() - done};
    const ssize_t r = ::vmsplice(stdin_fd_, &piece, 1, SPLICE_F_NONBLOCK);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) break;
    // A broken pipe gets the same text as in TryWriteStdin, so callers can treat both alike.
    if (r < 0 && errno == EPIPE) return Failf("write |1: {}", ErrnoText(errno));
    return Failf("vmsplice: {}", ErrnoText(r < 0 ? errno : EIO));
  }
  return done;
}

Result<size_t> Process::StdinUnread() {
  std::lock_guard lock(stdin_mu_);
  if (stdin_fd_ < 0) return Fail("write |1: file already closed");
  int unread = 0;
  // On Linux, FIONREAD also works on the writing end and counts the bytes waiting in the pipe.
  if (::ioctl(stdin_fd_, FIONREAD, &unread) != 0) return Failf("ioctl |1: {}", ErrnoText(errno));
  return static_cast<size_t>(unread);
}

// Holds stdin_mu_ for the whole write, also while it waits for room, so the bytes of two writers
// never mix. Empty data succeeds without looking at the descriptor.
Status Process::WriteStdin(std::span<const std::byte> data) {
  std::lock_guard lock(stdin_mu_);
  size_t done = 0;
  while (done < data.size()) {
    if (stdin_fd_ < 0) return Fail("write |1: file already closed");
    const ssize_t r = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!WaitReady(stdin_fd_, POLLOUT, stdin_wake_)) return Fail("write |1: file already closed");
      continue;
    }
    return Failf("write |1: {}", ErrnoText(r < 0 ? errno : EIO));
  }
  return Ok();
}

void Process::CloseStdin() {
  // Must come before the lock: a writer blocked in WaitReady holds stdin_mu_ and lets go only once
  // woken.
  Wake(stdin_wake_);
  std::lock_guard lock(stdin_mu_);
  CloseFd(stdin_fd_);
}

// An empty buffer also gives 0, which a caller cannot tell from the end.
Result<size_t> Process::ReadStderr(std::span<char> buffer) {
  std::lock_guard lock(stderr_mu_);
  while (true) {
    if (stderr_fd_ < 0) return size_t{0};
    const ssize_t r = ::read(stderr_fd_, buffer.data(), buffer.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!WaitReady(stderr_fd_, POLLIN, stderr_wake_)) return size_t{0};
      continue;
    }
    return Failf("read |2: {}", ErrnoText(errno));
  }
}

void Process::CloseStderr() {
  // Wakes before locking, for the same reason as CloseStdin.
  Wake(stderr_wake_);
  std::lock_guard lock(stderr_mu_);
  CloseFd(stderr_fd_);
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

std::optional<ExitStatus> Process::Exit() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<ExitStatus> Process::WaitFor(Clock& clock, Duration limit) const {
  if (auto s = Exit()) return s;
  auto timer = clock.NewTimer(limit);
  timer->Wait(exited_.get_token());
  // Asks for the status again instead of trusting the timer's answer, so an exit that arrives just
  // as the time runs out still counts.
  return Exit();
}

void Process::Kill() { Signal(SIGKILL); }

void Process::Signal(int signal) {
  std::lock_guard lock(mu_);
  // The lock is held across kill, so the destructor cannot collect the child in between. A pid_ of
  // -1 must not get through: -pid_ would be 1, the system's first process.
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own group (its own session), so -pid is that group.
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

// The child is not entered in LiveProcesses, so KillRemainingChildren never touches it.
Result<pid_t> StartDetached(const fs::path& program, const std::vector<std::string>& args,
                            const std::optional<std::vector<std::string>>& env) {
  SpawnPlan plan;
  posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&plan.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&plan.actions, 2, "/dev/null", O_WRONLY, 0);
  auto pid = Spawn(program, args, env, plan);
  if (!pid) return pid;
  // Nobody waits for it; this thread only keeps it from staying a zombie.
  std::thread([p = *pid] {
    int ignored = 0;
    while (::waitpid(p, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // The number surely means this child only while it runs: once the thread has collected it, the
  // system may give the pid to another process.
  return pid;
}

}  // namespace qv
