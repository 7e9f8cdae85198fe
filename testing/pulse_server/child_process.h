// Child processes for tests: spawn a program, capture its output, wait for it
// with a bound and stop it (SIGTERM, then SIGKILL after a grace period).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::testing {

struct SpawnOptions {
  // When set, the child's environment is exactly this; otherwise it inherits
  // the current environment.
  std::optional<std::map<std::string, std::string>> env;
  // Where standard output and standard error go; empty means /dev/null.
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // Working folder of the child; empty keeps the current one.
  std::filesystem::path cwd;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with the remaining arguments.
  static Result<ChildProcess> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the child if it is still running.
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // Waits for the child to exit within `timeout`; returns its wait status
  // (as from waitpid) or an error on time-out.
  Result<int> Wait(std::chrono::milliseconds timeout);
  // Sends `signal` and waits up to `grace`; then SIGKILL. Returns the wait
  // status; a child that already exited returns its recorded status.
  int Stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to completion (bounded by `timeout`, then killed) and returns
// its standard output. A non-zero exit fails with "<program> exited with
// status N: <stderr>".
Result<std::string> RunAndCapture(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// A fresh private folder (mode 0700) under the temporary folder, named
// "<prefix>XXXXXX". Prefers a short path so Unix socket paths inside it fit.
Result<std::filesystem::path> MakeTempFolder(const std::string& prefix);

// The current environment as a map.
std::map<std::string, std::string> CurrentEnvironment();

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);

// Sets an environment variable while the object lives, then puts back what
// was there before (or removes it). Like setenv: only while no other thread
// runs.
class ScopedEnvVar {
 public:
  ScopedEnvVar() = default;
  ScopedEnvVar(std::string name, const std::string& value);
  ~ScopedEnvVar();
  ScopedEnvVar(ScopedEnvVar&& other) noexcept;
  ScopedEnvVar& operator=(ScopedEnvVar&& other) noexcept;
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void Restore();

  std::string name_;  // empty: nothing to restore
  std::optional<std::string> saved_;
};

// A daemon that tells it is ready by writing a line to its standard output.
struct StartedDaemon {
  ChildProcess process;
  std::string first_line;  // without the newline
};

// Starts argv with standard output into `stdout_path` and standard error into
// `log_path`, and waits up to `timeout` for the first complete output line.
// Fails, with the log, when the daemon exits first or the time passes (and
// then stops it).
Result<StartedDaemon> StartDaemonAwaitingLine(const std::vector<std::string>& argv,
                                              const std::filesystem::path& stdout_path,
                                              const std::filesystem::path& log_path,
                                              std::chrono::milliseconds timeout);

}  // namespace qv::testing
