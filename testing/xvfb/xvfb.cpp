/*
 * Runs an Xvfb process for the lifetime of one object. Start stores the folder, the process and
 * the DISPLAY override in the object as soon as it has each, so an early return lets the
 * destructor undo just what was done.
 */
#include "testing/xvfb/xvfb.h"

#include <signal.h>

#include <fmt/format.h>

namespace qv::testing {

namespace fs = std::filesystem;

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
  auto server = StartDaemonAwaitingLine(argv, x->folder_ / "display", x->folder_ / "xvfb.log", options.start_timeout);
  if (!server) return Fail(server.error());
  x->server_ = std::move(server->process);
  try {
    x->number_ = std::stoi(server->first_line);
  } catch (...) {
    return Failf("Xvfb reported display {:?}", server->first_line);
  }
  x->display_ = fmt::format(":{}", x->number_);
  x->env_ = ScopedEnvVar("DISPLAY", x->display_);
  return x;
}

Xvfb::~Xvfb() {
  // The server stops before its folder goes, as its log and display files lie there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  server_.Stop(SIGTERM, std::chrono::seconds(5));
  env_ = {};
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace qv::testing
