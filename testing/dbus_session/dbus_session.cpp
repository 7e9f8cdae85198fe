#include "testing/dbus_session/dbus_session.h"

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

Result<std::unique_ptr<DBusSession>> DBusSession::Start(DBusSessionOptions options) {
  std::unique_ptr<DBusSession> bus(new DBusSession());
  auto folder = MakeTempFolder("qv-dbus-");
  if (!folder) return Fail(folder.error());
  bus->folder_ = *folder;

  // --print-address writes the address once the daemon listens.
  std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   fmt::format("--address=unix:path={}", (bus->folder_ / "bus").string())};
  SpawnOptions spawn;
  spawn.stdout_path = bus->folder_ / "address";
  spawn.stderr_path = bus->folder_ / "dbus.log";
  auto daemon = ChildProcess::Spawn(argv, spawn);
  if (!daemon) return WrapFail("failed to start dbus-daemon", daemon.error());
  bus->daemon_ = std::move(*daemon);

  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (true) {
    std::string text = ReadFile(bus->folder_ / "address");
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      bus->address_ = text.substr(0, nl);
      break;
    }
    if (!bus->daemon_.Running()) {
      return Failf("dbus-daemon exited during start-up: {}", ReadFile(bus->folder_ / "dbus.log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("dbus-daemon did not start within {} ms: {}", options.start_timeout.count(),
                   ReadFile(bus->folder_ / "dbus.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (options.set_environment) {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus->saved_address_ = a;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
    bus->env_set_ = true;
  }
  return bus;
}

DBusSession::~DBusSession() {
  daemon_.Stop(SIGTERM, std::chrono::seconds(5));
  if (env_set_) {
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace qv::testing
