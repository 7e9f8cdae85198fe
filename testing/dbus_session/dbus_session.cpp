/*
 * Launches dbus-daemon in a fresh folder and ties its life to one object. Start fills the object
 * step by step, so a failed step returns an error and the destructor then runs on what was set up
 * by then.
 */
#include "testing/dbus_session/dbus_session.h"

#include <signal.h>

#include <fmt/format.h>

namespace qv::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<DBusSession>> DBusSession::Start(DBusSessionOptions options) {
  std::unique_ptr<DBusSession> bus(new DBusSession());
  auto folder = MakeTempFolder("qv-dbus-");
  if (!folder) return Fail(folder.error());
  bus->folder_ = *folder;

  // --print-address writes the address once the daemon listens.
  std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   fmt::format("--address=unix:path={}", (bus->folder_ / "bus").string())};
  auto daemon =
      StartDaemonAwaitingLine(argv, bus->folder_ / "address", bus->folder_ / "dbus.log", options.start_timeout);
  if (!daemon) return Fail(daemon.error());
  bus->daemon_ = std::move(daemon->process);
  bus->address_ = daemon->first_line;
  if (options.set_environment) bus->env_ = ScopedEnvVar("DBUS_SESSION_BUS_ADDRESS", bus->address_);
  return bus;
}

DBusSession::~DBusSession() {
  daemon_.Stop(SIGTERM, std::chrono::seconds(5));
  env_ = {};
  // The socket, the address file and the log live in this folder, so it goes after the daemon has
  // been stopped. The path is empty when no temporary folder could be made.
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace qv::testing
