// A private D-Bus session bus for one test.
//
//   auto bus = qv::testing::DBusSession::Start();
//   ASSERT_TRUE(bus) << bus.error().Message();
//   // DBUS_SESSION_BUS_ADDRESS now names it, for this process and its children.
//
// dbus-daemon runs with the session bus's policy, listens on a Unix socket in
// a fresh temporary folder and reports its address once it accepts
// connections. Destroying the object stops the daemon, restores
// DBUS_SESSION_BUS_ADDRESS and removes the folder. Start and the destructor
// change the process environment: call them while no other thread runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "testing/pulse_server/child_process.h"

namespace qv::testing {

struct DBusSessionOptions {
  // Point DBUS_SESSION_BUS_ADDRESS at the new bus.
  bool set_environment = true;
  std::chrono::milliseconds start_timeout = std::chrono::seconds(15);
};

class DBusSession {
 public:
  static Result<std::unique_ptr<DBusSession>> Start(DBusSessionOptions options = {});
  ~DBusSession();
  DBusSession(const DBusSession&) = delete;
  DBusSession& operator=(const DBusSession&) = delete;

  // "unix:path=...,guid=..."
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return daemon_.Pid(); }

 private:
  DBusSession() = default;

  std::filesystem::path folder_;
  std::string address_;
  ChildProcess daemon_;
  ScopedEnvVar env_;
};

}  // namespace qv::testing
