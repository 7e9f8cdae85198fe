/*
 * Starts programs with posix_spawnp and tracks them by polling waitpid. A ChildProcess owns one
 * pid; Running reaps it and records status_, and Wait and Stop build on that. RunAndCapture and
 * StartDaemonAwaitingLine send output to files and read those back, so a child never blocks on a
 * full pipe. ScopedEnvVar changes this process's own environment, which children inherit when no
 * map is given.
 */
#include "testing/pulse_server/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  // Splits at the first '=', so "A=b=c" gives A and "b=c". Entries without '=' are skipped, and of
  // duplicate names the first one stays.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Fail("spawn: empty command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out = options.stdout_path.empty() ? std::string("/dev/null") : options.stdout_path.string();
  auto err = options.stderr_path.empty() ? std::string("/dev/null") : options.stderr_path.string();
  // Standard input is /dev/null, so a child that reads it gets end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Opened after standard output and without truncation, so both may name the same file, and a log
  // shared by several runs keeps its earlier text.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Own process group, so stopping the child never signals the test itself,
  // and default signal handling in the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // An attribute set above takes effect only with its flag here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (options.env) {
    // All strings are built before any pointer is taken, because growing the vector would move
    // them and leave the pointers dangling.
    for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  // posix_spawnp looks the program up on the PATH of the calling process.
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError(fmt::format("spawn {}", argv[0]), rc));
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // The source gives up the pid, so just one object ever stops the child.
  other.pid_ = -1;
  other.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped first, which can block for the grace period.
    if (pid_ > 0) Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop();
}

bool ChildProcess::Running() {
  // Once a status is recorded the pid is not touched again, as the system may have given it to
  // another process.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  // 0 means still running. On an error (-1) the child counts as not running and status_ stays
  // empty, which Wait reports as a failure.
  return r == 0;
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Fail("wait: no process");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the deadline, so even a zero timeout notices one that has already
  // exited.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("process {} still running after {} ms", pid_, timeout.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) return Failf("process {} could not be waited for", pid_);
  return *status_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    ::kill(pid_, signal);
    // Wait fails when the grace period runs out. SIGKILL cannot be caught or ignored, so the
    // waitpid that follows needs no time limit.
    if (!Wait(grace)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
  }
  // -1 stands for no process or no known status.
  return status_.value_or(-1);
}

Result<std::string> RunAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  const std::optional<std::map<std::string, std::string>>& env) {
  auto folder = MakeTempFolder("qv-run-");
  if (!folder) return Fail(folder.error());
  // Removes the folder on every return path. It is declared before child, so child is destroyed,
  // and thereby stopped, first.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{*folder};
  SpawnOptions options;
  options.env = env;
  options.stdout_path = *folder / "out";
  options.stderr_path = *folder / "err";
  auto child = ChildProcess::Spawn(argv, options);
  if (!child) return Fail(child.error());
  auto status = child->Wait(timeout);
  if (!status) {
    child->Stop(SIGKILL);
    return Failf("{} timed out after {} ms", argv[0], timeout.count());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // A death by signal is reported as a negative number: SIGKILL gives -9, while exit(3) gives 3.
    int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    return Failf("{} exited with status {}: {}", argv[0], code, ReadFileText(*folder / "err"));
  }
  return ReadFileText(*folder / "out");
}

Result<fs::path> MakeTempFolder(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Unix socket paths are limited to 108 bytes; keep room for names inside.
  if (ec || base.string().size() > 40) base = "/tmp";
  // With a base of 40 bytes and the prefix "qv-pulse-" the folder path has 40 + 1 + 9 + 6 = 56
  // bytes.
  std::string templ = (base / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X characters in templ.
  if (::mkdtemp(templ.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + templ, errno));
  return fs::path(templ);
}

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ScopedEnvVar::ScopedEnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
  // saved_ stays empty when the variable was unset, which Restore tells apart from a variable set
  // to an empty string.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvVar::~ScopedEnvVar() { Restore(); }

ScopedEnvVar::ScopedEnvVar(ScopedEnvVar&& other) noexcept
    : name_(std::exchange(other.name_, {})), saved_(std::exchange(other.saved_, std::nullopt)) {}

ScopedEnvVar& ScopedEnvVar::operator=(ScopedEnvVar&& other) noexcept {
  if (this != &other) {
    // Puts back this object's own variable before taking over the duty of the other one.
    Restore();
    name_ = std::exchange(other.name_, {});
    saved_ = std::exchange(other.saved_, std::nullopt);
  }
  return *this;
}

void ScopedEnvVar::Restore() {
  if (name_.empty()) return;
  if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  else ::unsetenv(name_.c_str());
  // Marks the work as done, so a further Restore does nothing.
  name_.clear();
}

Result<StartedDaemon> StartDaemonAwaitingLine(const std::vector<std::string>& argv, const fs::path& stdout_path,
                                              const fs::path& log_path, std::chrono::milliseconds timeout) {
  // Spawn rejects an empty argv, but the error message still needs a name.
  const std::string name = argv.empty() ? std::string() : argv[0];
  SpawnOptions spawn;
  spawn.stdout_path = stdout_path;
  spawn.stderr_path = log_path;
  auto child = ChildProcess::Spawn(argv, spawn);
  if (!child) return WrapFail(fmt::format("failed to start {}", name), child.error());
  // daemon owns the process from here on, so each failing return below stops it through the
  // destructor.
  StartedDaemon daemon{std::move(*child), {}};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string text = ReadFileText(stdout_path);
    // Text without a line feed may be half written, so the loop reads the file again.
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      daemon.first_line = text.substr(0, nl);
      return daemon;
    }
    if (!daemon.process.Running()) {
      return Failf("{} exited during start-up: {}", name, ReadFileText(log_path));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("{} did not start within {} ms: {}", name, timeout.count(), ReadFileText(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qv::testing
