// Collects the process log for a test.
//
// A LogCapture installs itself as the process logger's output for its
// lifetime and restores the previous output afterwards. Lines are kept
// without the "YYYY/MM/DD hh:mm:ss " prefix and without the line feed.
//
// With QV_TEST_ECHO_LOG set in the environment, every line that reaches a
// capture is also copied, as logged, to standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qv::testing {

// The lines of `lines` that contain `needle`, in order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, std::string_view needle);

class LogCapture {
 public:
  // `ignore` drops lines for which it returns true (e.g. machine-dependent
  // warnings).
  explicit LogCapture(std::function<bool(std::string_view)> ignore = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines collected so far, which are then forgotten.
  std::vector<std::string> Take();
  // All lines joined, each followed by a line feed.
  std::string Text() const;
  void Clear();

  // How many lines contain `needle`.
  int Count(std::string_view needle) const;
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }
  // The lines that contain `needle`, in order.
  std::vector<std::string> Matching(std::string_view needle) const { return testing::Matching(Lines(), needle); }
  // The index of the first line that contains `needle`; -1 when none does.
  int IndexOf(std::string_view needle) const;

  // Waits (bounded, in real time) until `n` lines contain `needle`.
  bool WaitFor(std::string_view needle, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Output;
  std::shared_ptr<Output> output_;
  std::shared_ptr<LogOutput> previous_;
};

}  // namespace qv::testing
