// A D-Bus peer written with GDBus for tests: stands in for a desktop service
// (a tray host, a notification server) on a private bus.
//
// The peer has its own connection and its own GLib main context, run by one
// thread. Objects it exports answer method calls on that thread through a
// handler; the handler answers (or fails) the invocation itself. Everything
// the test reads of the peer is guarded by the peer's users (the handler runs
// on the peer's thread).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::testing {

// Polls `done` every 5 ms until it holds or `limit` passes (bus round trips,
// not timing); returns its last answer.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class BusPeer {
 public:
  // Called on the peer's thread: method name, parameters, the invocation to
  // answer.
  using MethodHandler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation*)>;
  // Called on the peer's thread for a property read; return a new (floating
  // or full) value, or nullptr for "no such property".
  using PropertyHandler = std::function<GVariant*(const std::string& property)>;

  // Connects to the bus at `address` and starts the peer's thread.
  static Result<std::unique_ptr<BusPeer>> Connect(const std::string& address);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Requests a well-known name (replacing nobody; fails when taken).
  Status OwnName(const std::string& name);
  Status ReleaseName(const std::string& name);
  // Exports the first interface of `introspection_xml` at `path`.
  Status Export(const std::string& path, const std::string& introspection_xml, MethodHandler methods,
                PropertyHandler properties = nullptr);
  // Emits a signal from this peer (to every listener).
  Status EmitSignal(const std::string& path, const std::string& interface, const std::string& name,
                    GVariant* params);
  // A blocking call (the reply, owned by the caller) with a 5 s limit.
  Result<GVariant*> Call(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& method, GVariant* params);
  // Subscribes to a signal; the callback runs on the peer's thread.
  void Subscribe(const std::string& interface, const std::string& name,
                 std::function<void(const std::string& sender, GVariant* params)> callback);

  GDBusConnection* Connection() const { return connection_; }
  std::string UniqueName() const;

 private:
  BusPeer() = default;
  // Runs fn on the peer's thread and waits for it.
  void RunOnThread(std::function<void()> fn);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  struct Registration;
  std::vector<std::unique_ptr<Registration>> registrations_;
  struct Subscription;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  std::mutex run_mu_;
};

}  // namespace qv::testing
