#include "testing/xvfb/xvfb.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::Start(XvfbOptions options) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  auto folder = MakeTempFolder("qv-xvfb-");
  if (!folder) return Fail(folder.error());
  x->folder_ = *folder;

  // -displayfd 1: Xvfb writes the display number it chose to standard output
  // once it accepts connections.
  std::vector<std::string> argv = {
      "Xvfb", "-displayfd", "1", "-screen", "0",
      fmt::format("{}x{}x{}", options.width, options.height, options.depth),
      "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  SpawnOptions spawn;
  spawn.stdout_path = x->folder_ / "display";
  spawn.stderr_path = x->folder_ / "xvfb.log";
  auto server = ChildProcess::Spawn(argv, spawn);
  if (!server) return WrapFail("failed to start Xvfb", server.error());
  x->server_ = std::move(*server);

  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (true) {
    std::string text = ReadFile(x->folder_ / "display");
    if (text.find('\n') != std::string::npos) {
      try {
        x->number_ = std::stoi(text);
      } catch (...) {
        return Failf("Xvfb reported display {:?}", text);
      }
      break;
    }
    if (!x->server_.Running()) {
      return Failf("Xvfb exited during start-up: {}", ReadFile(x->folder_ / "xvfb.log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("Xvfb did not start within {} ms: {}", options.start_timeout.count(),
                   ReadFile(x->folder_ / "xvfb.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  x->display_ = fmt::format(":{}", x->number_);
  if (const char* d = std::getenv("DISPLAY")) x->saved_display_ = d;
  ::setenv("DISPLAY", x->display_.c_str(), 1);
  x->env_set_ = true;
  return x;
}

Xvfb::~Xvfb() {
  server_.Stop(SIGTERM, std::chrono::seconds(5));
  if (env_set_) {
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace qv::testing
