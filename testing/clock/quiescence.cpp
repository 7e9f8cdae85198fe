#include "testing/clock/quiescence.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace qv::testing {
namespace {

struct ThreadView {
  char state = '?';
  unsigned long long cpu_ns = 0;  // time on the CPU, when the kernel tells
  bool operator==(const ThreadView&) const = default;
};

std::optional<ThreadView> ReadThread(const std::filesystem::path& dir) {
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the state follows the
  // last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  ThreadView view;
  view.state = line[close + 2];
  std::ifstream schedstat(dir / "schedstat");
  schedstat >> view.cpu_ns;
  return view;
}

// Every thread but the caller, by id; nullopt when one of them is running or
// waiting for a CPU (or in an uninterruptible wait, which ends by itself).
std::optional<std::map<long, ThreadView>> ScanOthers() {
  const long self = ::syscall(SYS_gettid);
  std::map<long, ThreadView> views;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    long tid = 0;
    try {
      tid = std::stol(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (tid == self) continue;
    auto view = ReadThread(entry.path());
    if (!view) continue;  // the thread has just ended
    if (view->state == 'R' || view->state == 'D') return std::nullopt;
    views.emplace(tid, *view);
  }
  return views;
}

}  // namespace

bool WaitUntilOtherThreadsBlock(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::map<long, ThreadView>> previous;
  while (true) {
    auto scan = ScanOthers();
    // Two scans in a row that see the same blocked threads with the same CPU
    // time: nobody ran in between, so nothing was woken half-way through a
    // scan either.
    if (scan && previous && *scan == *previous) return true;
    previous = std::move(scan);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace qv::testing
