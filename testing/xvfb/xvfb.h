// An X server without a screen (Xvfb) for one test.
//
//   auto x = qv::testing::Xvfb::Start();
//   ASSERT_TRUE(x) << x.error().Message();
//   // DISPLAY now names it, for this process and its children.
//
// Xvfb picks a free display number itself (-displayfd) and reports it once it
// accepts connections; it listens only on its Unix socket. Destroying the
// object stops the server and restores DISPLAY. Start and the destructor
// change the process environment: call them while no other thread runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/pulse_server/child_process.h"

namespace qv::testing {

struct XvfbOptions {
  int width = 1920;
  int height = 1080;
  int depth = 24;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout = std::chrono::seconds(15);
};

class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& Display() const { return display_; }
  int DisplayNumber() const { return number_; }
  pid_t Pid() const { return server_.Pid(); }

 private:
  Xvfb() = default;

  std::filesystem::path folder_;
  std::string display_;
  int number_ = -1;
  ChildProcess server_;
  ScopedEnvVar env_;
};

}  // namespace qv::testing
