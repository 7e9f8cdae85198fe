// Child processes: encoders, installers, browsers.
//
// Every child is started with posix_spawn in a session of its own (so in its
// own process group, with no controlling terminal: nothing it does reaches our
// terminal and a signal to our group never reaches it), with default signal
// handling, standard output on /dev/null, and standard input and error either
// on /dev/null or on pipes that are close-on-exec on our side, so no other
// child ever inherits them. Starting a child makes SIGPIPE harmless for the
// whole process: a write to a child that has gone fails with EPIPE.
//
// Each Process has one reaper thread that learns the child's exit status as
// soon as it exits (no lost status); the child itself is collected when the
// Process is destroyed, so until then its pid, which is also its group's id,
// cannot be reused: Kill signals the whole group, also what the child left
// behind after its exit, and never anyone else.
// Every wait is bounded: by the caller's clock for the exit, and by Close* for
// the pipes (a blocked read or write is woken and fails).
//
// StartDetached starts a program that nobody waits for (an installer, a
// browser): no pipes, and a reaper that only collects its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qv {

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited by itself
  int signal = 0;  // the signal that ended it; 0 when it exited by itself

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1" or "signal: killed" (the signal's name in lower case).
  std::string Text() const;
};

struct ProcessOptions {
  // Standard input and error on pipes to us; otherwise /dev/null.
  bool pipe_stdin = false;
  bool pipe_stderr = false;
  // The child's whole environment ("NAME=value" each); unset inherits ours.
  std::optional<std::vector<std::string>> env;
};

class Process {
 public:
  // Starts `program` with `args` (argv[0] is the program as given). A program
  // without a '/' is looked up on PATH. Errors: "exec: \"%s\": executable
  // file not found in $PATH", "fork/exec %s: <reason>", "pipe: <reason>".
  static Result<std::unique_ptr<Process>> Start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});

  // Kills what is left of the group (the child when it still runs), collects
  // the child, closes the pipes.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes what fits into the input pipe now, without blocking; returns the
  // number of bytes taken (0 when the pipe is full). Fails on a broken pipe
  // ("write |1: broken pipe") or a closed input.
  Result<size_t> TryWriteStdin(std::span<const std::byte> data);
  // Hands the memory pages that hold `data` to the input pipe by reference
  // (vmsplice), without copying and without blocking; returns the number of
  // bytes taken (0 when the pipe is full). The child reads those bytes from
  // our pages when it gets to them, so the caller leaves them unchanged until
  // StdinUnread shows them read. Fails like TryWriteStdin, and with
  // "vmsplice: <reason>" where the system does not allow it.
  Result<size_t> TrySpliceStdin(std::span<const std::byte> data);
  // Bytes in the input pipe the child has not read yet (what was written,
  // spliced or copied, and is still waiting).
  Result<size_t> StdinUnread();
  // Writes all of `data`, blocking while the pipe is full, until done, the
  // pipe breaks, or CloseStdin is called (then it fails with "write |1: file
  // already closed").
  Status WriteStdin(std::span<const std::byte> data);
  // Wakes a blocked writer (which fails) and closes our end of the input, so
  // the child reads end-of-file. Never blocks for long. A second call does
  // nothing.
  void CloseStdin();

  // Reads what the child wrote to its error output, blocking until there is
  // some; 0 at its end (the child and everything it started closed it) or
  // after CloseStderr.
  Result<size_t> ReadStderr(std::span<char> buffer);
  // Wakes a blocked reader (which sees the end) and closes our end.
  void CloseStderr();

  // Whether the child has exited, and how it ended (Exit).
  bool Exited() const;
  std::optional<ExitStatus> Exit() const;
  // Triggered once the child has exited.
  std::stop_token ExitToken() const { return exited_.get_token(); }
  // Waits at most `limit` on `clock` for the exit; nullopt when it passed.
  std::optional<ExitStatus> WaitFor(Clock& clock, Duration limit) const;

  // SIGKILL to the child's whole process group (also after the child's own
  // exit, for what it left behind).
  void Kill();
  // Any signal to the whole group.
  void Signal(int signal);

 private:
  Process() = default;
  void Reap();

  pid_t pid_ = -1;

  mutable std::mutex mu_;  // status_, reaped_ (set only by the destructor)
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
  std::stop_source exited_;

  std::mutex stdin_mu_;  // held by writers while they use stdin_fd_
  int stdin_fd_ = -1;
  int stdin_wake_ = -1;  // eventfd: readable once the input is being closed
  std::mutex stderr_mu_;
  int stderr_fd_ = -1;
  int stderr_wake_ = -1;

  std::jthread reaper_;
};

// Starts `program` on its own: input, output and error on /dev/null, its own
// session, nobody waiting for it; a reaper collects its exit so it leaves no
// zombie. Returns its pid. Same lookup and errors as Process::Start.
Result<pid_t> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::optional<std::vector<std::string>>& env = std::nullopt);

// At the end of the program: SIGKILL to the group of every child started
// through Process whose Process still exists (its owner never stopped it), then
// waits at most `bound` in real time for them to end. Returns how many there
// were. Children started with StartDetached are left alone.
size_t KillRemainingChildren(std::chrono::milliseconds bound);

// The first executable regular file called `name` in the ':'-separated list of
// folders `search_path` (an empty entry is the current folder); nullopt when
// there is none.
std::optional<std::filesystem::path> FindExecutable(std::string_view name, std::string_view search_path);

// True for an executable regular file.
bool IsExecutableFile(const std::filesystem::path& path);

// The folder holding the running program (from /proc/self/exe).
Result<std::filesystem::path> ExecutableDir();

// Makes a write to a closed pipe fail with EPIPE instead of ending the
// process (sets SIGPIPE to ignored unless someone installed a handler). Done
// by every start; callable on its own.
void IgnoreSigpipe();

}  // namespace qv
