/*
 * Replaces the process logger's output with an in-memory list of lines that tests can query and
 * wait on. Output::WriteLine echoes, strips and filters a line, appends it to lines under mu, then
 * wakes waiters on cv. The LogCapture methods read that same list under the same mutex, from
 * whichever thread the test runs on.
 */
#include "testing/log_capture/log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace qv::testing {

class LogCapture::Output final : public LogOutput {
 public:
  explicit Output(std::function<bool(std::string_view)> ignore)
      : ignore_(std::move(ignore)), echo_(std::getenv("QV_TEST_ECHO_LOG") != nullptr) {}

  void WriteLine(std::string_view line) override {
    // Echoed before stripping and filtering, so ignored lines show up too.
    if (echo_) std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
    // Drop the date and time: "YYYY/MM/DD hh:mm:ss ".
    if (line.size() >= 20 && line[4] == '/' && line[19] == ' ') line.remove_prefix(20);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Runs without mu held and sees the text without date or line feed.
    if (ignore_ && ignore_(line)) return;
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    // Wakes all waiters, since each may wait for a different needle or count.
    cv.notify_all();
  }

  // The caller must hold mu.
  int CountLocked(std::string_view needle) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;

 private:
  std::function<bool(std::string_view)> ignore_;
  const bool echo_;
};

std::vector<std::string> Matching(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  return out;
}

// output_ must be built before previous_, whose initializer installs it.
LogCapture::LogCapture(std::function<bool(std::string_view)> ignore)
    : output_(std::make_shared<Output>(std::move(ignore))), previous_(SetLogOutput(output_)) {}

// Nested captures must end in reverse order, or an outdated output is put back.
LogCapture::~LogCapture() { SetLogOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(output_->mu);
  return output_->lines;
}

std::vector<std::string> LogCapture::Take() {
  std::lock_guard lock(output_->mu);
  return std::exchange(output_->lines, {});
}

std::string LogCapture::Text() const {
  std::lock_guard lock(output_->mu);
  std::string text;
  for (const auto& l : output_->lines) text.append(l).push_back('\n');
  return text;
}

void LogCapture::Clear() {
  std::lock_guard lock(output_->mu);
  output_->lines.clear();
}

int LogCapture::Count(std::string_view needle) const {
  std::lock_guard lock(output_->mu);
  return output_->CountLocked(needle);
}

int LogCapture::IndexOf(std::string_view needle) const {
  std::lock_guard lock(output_->mu);
  const auto& lines = output_->lines;
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

bool LogCapture::WaitFor(std::string_view needle, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(output_->mu);
  // The predicate runs with mu held; calling Count here would lock the mutex twice.
  return output_->cv.wait_for(lock, timeout, [&] { return output_->CountLocked(needle) >= n; });
}

}  // namespace qv::testing
