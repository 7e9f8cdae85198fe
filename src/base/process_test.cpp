/*
 * Runs real programs such as sh, sleep and true through Process and StartDetached, and checks what
 * reaches them, how their end is reported and what a kill takes with it. Children that must
 * outlast a check run "sleep 1000", so a kill or the Process destructor has to end them. A child
 * that has something to tell writes it to its error output, since its standard output goes to
 * /dev/null. Process states come from /proc, so the tests need Linux.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock whose timers have always run out: a wait on it gives up at once.
class ExpiredClock final : public Clock {
 public:
  WallTime Now() const override { return {}; }
  Duration Monotonic() const override { return {}; }
  Duration BootTime() const override { return {}; }
  std::unique_ptr<Ticker> NewTicker(Duration) override { return nullptr; }
  // The one call WaitFor makes on its clock; the other members only fill in the interface.
  std::unique_ptr<Timer> NewTimer(Duration) override { return std::make_unique<Fired>(); }
  std::unique_ptr<FuncTimer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  bool Sleep(Duration, std::stop_token) override { return true; }

 private:
  struct Fired final : Timer {
    // Returns at once although the token was not triggered, which sends WaitFor straight to its
    // last look at the status.
    bool Wait(std::stop_token) override { return true; }
    bool Reset(Duration) override { return false; }
    bool Stop() override { return false; }
  };
};

// Reads the child's whole error output.
std::string ReadAllStderr(Process& p) {
  // Blocks until everyone holding the writing end has closed it, so do not use it while a
  // background process of the child still has it open. A read error ends the text just like the
  // normal end.
  std::string out;
  char buf[256];
  while (true) {
    auto n = p.ReadStderr(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A view, not a copy. A temporary, as in Bytes("abc"), lives until the end of the full expression,
// which covers the call it is passed to.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

ExitStatus WaitExit(Process& p) {
  auto s = p.WaitFor(*SystemClock(), 10s);
  EXPECT_TRUE(s.has_value()) << "child did not exit";
  // -99 is no real exit code, so a child that did not exit cannot pass for one that succeeded.
  return s.value_or(ExitStatus{-99, 0});
}

// Waits (bounded) until the process is gone; with `zombie_is_dead` a process
// that has died but waits for a parent to reap it counts as gone too (an
// orphan is reaped by whoever adopts it, which this test does not control).
bool PidGone(pid_t pid, bool zombie_is_dead = false) {
  // 1000 rounds of 10 ms, so it gives up after about 10 s.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one to look for. In "42 (sh) Z 1" it is at index 6 and the state letter at 8.
    auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    if (zombie && zombie_is_dead) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, PipesStdinAndStderrAndReportsExitCode) {
  // wc prints its count only at the end of its input, so the test also needs CloseStdin to work.
  // "out" would turn up in the error text if standard output were not redirected.
  auto p = Process::Start("sh", {"-c", "wc -c >&2; echo out; exit 3"}, {.pipe_stdin = true, .pipe_stderr = true});
  ASSERT_TRUE(p) << p.error().Message();
  const std::string data(300000, 'x');  // several pipe buffers: WriteStdin has to wait for the reader
  ASSERT_TRUE((*p)->WriteStdin(Bytes(data)));
  (*p)->CloseStdin();
  EXPECT_EQ(ReadAllStderr(**p), "300000\n");  // stdout went to /dev/null
  const ExitStatus s = WaitExit(**p);
  EXPECT_EQ(s.code, 3);
  EXPECT_FALSE(s.Success());
  EXPECT_EQ(s.Text(), "exit status 3");
}

TEST(ProcessTest, WriteToExitedChildFailsWithBrokenPipeInsteadOfKillingUs) {
  auto p = Process::Start("true", {}, {.pipe_stdin = true});
  ASSERT_TRUE(p);
  // Once the child has exited nobody holds the reading end, so the writes below fail for certain
  // instead of filling the pipe.
  EXPECT_TRUE(WaitExit(**p).Success());
  auto r = (*p)->TryWriteStdin(Bytes("abc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write |1: broken pipe");
  auto w = (*p)->WriteStdin(Bytes(std::string(100000, 'y')));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write |1: broken pipe");
}

TEST(ProcessTest, CloseStdinWakesABlockedWriterAndTryWriteNeverBlocks) {
  auto p = Process::Start("sleep", {"1000"}, {.pipe_stdin = true});
  ASSERT_TRUE(p);
  // 1048576 bytes, far more than a pipe holds by default, to a child that never reads.
  const std::string big(1 << 20, 'z');
  auto first = (*p)->TryWriteStdin(Bytes(big));
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());  // the pipe took what fits and no more
  auto again = (*p)->TryWriteStdin(Bytes(big));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  Status blocked = Ok();
  // The writer may be waiting already or not have started when CloseStdin runs. Both orders give
  // the same error: it is woken, or it finds the descriptor closed or the wake already set.
  std::thread writer([&] { blocked = (*p)->WriteStdin(Bytes(big)); });
  (*p)->CloseStdin();
  writer.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "write |1: file already closed");
  (*p)->Kill();
  const ExitStatus s = WaitExit(**p);
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_EQ(s.Text(), "signal: killed");
}

TEST(ProcessTest, SplicedInputWaitsInThePipeUntilReadAndFailsLikeAWrite) {
  auto p = Process::Start("sleep", {"1000"}, {.pipe_stdin = true});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->StdinUnread(), size_t{0});
  // The pipe refers to the temporary string's memory, which is gone after this line. That is
  // harmless here because sleep never reads its input.
  auto first = (*p)->TrySpliceStdin(Bytes("hello"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 5u);
  ASSERT_TRUE((*p)->TryWriteStdin(Bytes("abc")));
  EXPECT_EQ((*p)->StdinUnread(), size_t{8});  // spliced and copied bytes alike
  const std::string big(1 << 20, 'z');
  auto part = (*p)->TrySpliceStdin(Bytes(big));
  ASSERT_TRUE(part);
  EXPECT_GT(*part, 0u);
  EXPECT_LT(*part, big.size());  // what fits, without blocking
  EXPECT_EQ((*p)->TrySpliceStdin(Bytes(big)), size_t{0});
  // The 8 bytes from before plus what the big splice put in; the refused splice added nothing.
  EXPECT_EQ((*p)->StdinUnread(), 8 + *part);
  (*p)->Kill();
  WaitExit(**p);
  auto broken = (*p)->TrySpliceStdin(Bytes("x"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "write |1: broken pipe");
  (*p)->CloseStdin();
  EXPECT_EQ((*p)->TrySpliceStdin(Bytes("x")).error().Message(), "write |1: file already closed");
  EXPECT_EQ((*p)->StdinUnread().error().Message(), "write |1: file already closed");
}

TEST(ProcessTest, SplicedInputReachesTheChildAsGiven) {
  auto p = Process::Start("sh", {"-c", "cksum >&2"}, {.pipe_stdin = true, .pipe_stderr = true});
  ASSERT_TRUE(p);
  std::string data;
  // The pattern repeats every 23 letters, which does not divide a page of 4096 bytes, so pages
  // that were swapped or repeated would change the checksum.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 23);
  size_t done = 0;
  // TrySpliceStdin takes only what fits, so the rest is offered again after a short sleep whenever
  // the pipe is full.
  while (done < data.size()) {
    auto n = (*p)->TrySpliceStdin(Bytes(data).subspan(done));
    ASSERT_TRUE(n);
    done += *n;
    if (*n == 0) std::this_thread::sleep_for(1ms);
  }
  (*p)->CloseStdin();
  // The same bytes sent by plain copying give the expected checksum, so no value has to be written
  // down here.
  auto want = Process::Start("sh", {"-c", "cksum >&2"}, {.pipe_stdin = true, .pipe_stderr = true});
  ASSERT_TRUE(want);
  ASSERT_TRUE((*want)->WriteStdin(Bytes(data)));
  (*want)->CloseStdin();
  // Reading to the end also means the first child has read all its input, so data was left
  // unchanged for as long as the pipe referred to it.
  EXPECT_EQ(ReadAllStderr(**p), ReadAllStderr(**want));
  EXPECT_TRUE(WaitExit(**p).Success());
  EXPECT_TRUE(WaitExit(**want).Success());
}

TEST(ProcessTest, ChildRunsInItsOwnSessionWithoutTerminal) {
  auto p = Process::Start("sh", {"-c", "cat /proc/$$/stat >&2"}, {.pipe_stderr = true});
  ASSERT_TRUE(p);
  const std::string stat = ReadAllStderr(**p);
  WaitExit(**p);
  // Fields after the command name: state ppid pgrp session tty_nr.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  // tty starts at -1 so that a failed parse cannot look like 0, which means no terminal.
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  rest >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(pgrp, (*p)->Pid());
  EXPECT_EQ(session, (*p)->Pid());
  EXPECT_EQ(tty, 0);
  EXPECT_EQ(ppid, ::getpid());
}

TEST(ProcessTest, KillEndsTheWholeGroup) {
  // A shell running a command string has no job control, so the background sleep stays in the
  // shell's group. "$!" is its pid, sent to us as text.
  auto p = Process::Start("sh", {"-c", "sleep 1000 & echo $! >&2; wait"}, {.pipe_stderr = true});
  ASSERT_TRUE(p);
  char buf[64];
  // A single read, not ReadAllStderr: the sleep keeps the error output open, so waiting for the
  // end would block.
  auto n = (*p)->ReadStderr(buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t grandchild = std::atoi(std::string(buf, *n).c_str());
  ASSERT_GT(grandchild, 0);
  (*p)->Kill();
  EXPECT_EQ(WaitExit(**p).signal, SIGKILL);
  EXPECT_TRUE(PidGone(grandchild, true));
}

TEST(ProcessTest, KillAfterTheChildExitedEndsWhatItLeftBehind) {
  auto p = Process::Start("sh", {"-c", "sleep 1000 & echo $! >&2; exit 4"}, {.pipe_stderr = true});
  ASSERT_TRUE(p);
  char buf[64];
  auto n = (*p)->ReadStderr(buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t leftover = std::atoi(std::string(buf, *n).c_str());
  EXPECT_EQ(WaitExit(**p).code, 4);
  // Signal 0 sends nothing and only checks that the process exists.
  ASSERT_EQ(::kill(leftover, 0), 0) << "the leftover should still run";
  (*p)->Kill();
  EXPECT_TRUE(PidGone(leftover, true));
}

TEST(ProcessTest, PipesAreNotInheritedByOtherChildren) {
  // The reader sees the end of its input when we close ours, even while a
  // second child started meanwhile still runs: that child did not inherit
  // our writing end.
  auto reader = Process::Start("sh", {"-c", "cat >/dev/null; echo eof >&2"}, {.pipe_stdin = true, .pipe_stderr = true});
  ASSERT_TRUE(reader);
  auto other = Process::Start("sleep", {"1000"}, {.pipe_stdin = true, .pipe_stderr = true});
  ASSERT_TRUE(other);
  (*reader)->CloseStdin();
  // If the second child had inherited our writing end, cat would never see the end of its input
  // and this would hang.
  EXPECT_EQ(ReadAllStderr(**reader), "eof\n");
  EXPECT_TRUE(WaitExit(**reader).Success());
  // Shows that the other child was alive the whole time, without which the check above would prove
  // nothing.
  EXPECT_FALSE((*other)->Exited());
}

TEST(ProcessTest, WaitIsBoundedByTheClockAndDestructionKills) {
  pid_t pid;
  {
    auto p = Process::Start("sleep", {"1000"});
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
    ExpiredClock expired;
    // The 15 s are never waited for, since the timer has run out from the start.
    EXPECT_FALSE((*p)->WaitFor(expired, 15s).has_value());
    EXPECT_FALSE((*p)->Exited());
  }
  // Zombies do not count as gone here: the destructor must have collected the child, not just
  // killed it.
  EXPECT_TRUE(PidGone(pid));
}

TEST(ProcessTest, KillRemainingChildrenEndsEveryLiveChildButNotDetachedOnes) {
  auto running = Process::Start("sh", {"-c", "sleep 1000 & echo $! >&2; wait"}, {.pipe_stderr = true});
  ASSERT_TRUE(running);
  char buf[64];
  auto n = (*running)->ReadStderr(buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t grandchild = std::atoi(std::string(buf, *n).c_str());
  // Its Process still exists but its child has ended, so it must not be counted below.
  auto finished = Process::Start("true", {});
  ASSERT_TRUE(finished);
  WaitExit(**finished);
  auto detached = StartDetached("sleep", {"1000"});
  ASSERT_TRUE(detached);

  // Only `running` counts: `finished` has exited, and the detached child is not in the set.
  EXPECT_EQ(KillRemainingChildren(10s), 1u);
  EXPECT_TRUE((*running)->Exited()) << "the wait ends once the child has ended";
  EXPECT_EQ(WaitExit(**running).signal, SIGKILL);
  EXPECT_TRUE(PidGone(grandchild, true));
  EXPECT_EQ(::kill(*detached, 0), 0) << "a detached start is not ours to end";
  EXPECT_EQ(KillRemainingChildren(10s), 0u);
  ::kill(*detached, SIGKILL);
  // Passes only once the detached start's own thread has collected the killed child.
  EXPECT_TRUE(PidGone(*detached));
}

TEST(ProcessTest, StartErrors) {
  // A path with a slash skips the PATH lookup, so this error comes from posix_spawn; the plain
  // name further down already fails in the lookup.
  auto missing = Process::Start("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/ffmpeg: no such file or directory");
  auto not_on_path = Process::Start("qv-no-such-program-here", {});
  ASSERT_FALSE(not_on_path);
  EXPECT_EQ(not_on_path.error().Message(), "exec: \"qv-no-such-program-here\": executable file not found in $PATH");
}

TEST(ProcessTest, StartDetachedRunsOnItsOwnAndLeavesNoZombie) {
  // The pid in the name keeps test runs at the same time apart.
  const fs::path marker = fs::temp_directory_path() / ("qv-detached-" + std::to_string(::getpid()));
  fs::remove(marker);
  auto pid = StartDetached("sh", {"-c", "echo done > " + marker.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  // Also the point from which the marker can be read: the shell has ended, so its text is written.
  EXPECT_TRUE(PidGone(*pid));  // exited and reaped
  std::ifstream in(marker);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "done");
  fs::remove(marker);
}

TEST(ProcessTest, FindExecutable) {
  const fs::path dir = fs::temp_directory_path() / ("qv-find-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // Same name in both folders, but only the second is executable, so the search has to pass over
  // the first match.
  std::ofstream(dir / "a" / "tool") << "not executable";
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string();
  EXPECT_EQ(FindExecutable("tool", path), dir / "b" / "tool");
  EXPECT_EQ(FindExecutable("tool", (dir / "a").string()), std::nullopt);
  // From folder "a" this path does lead to the executable, yet a name with a '/' is refused and
  // never joined to a folder.
  EXPECT_EQ(FindExecutable("../b/tool", (dir / "a").string()), std::nullopt);
  EXPECT_EQ(FindExecutable("b", dir.string()), std::nullopt);  // a folder is no program
  fs::remove_all(dir);
  auto exe_dir = ExecutableDir();
  ASSERT_TRUE(exe_dir);
  // The running program is this test itself, so its folder must contain the test's own binary.
  EXPECT_TRUE(fs::exists(*exe_dir / "base_process_test"));
}

}  // namespace
}  // namespace qv
