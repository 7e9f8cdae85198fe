// One running instance per user.
//
// The first launch takes an exclusive lock in a private per-user folder
// ($XDG_RUNTIME_DIR, else /tmp/<id>-<uid>, mode 0700) and listens on a Unix
// socket beside it (mode 0600). A later launch finds the lock taken, connects,
// checks that the listener runs as the same user, hands over its arguments
// and working folder and ends. The listener accepts only peers of the same
// user. Hand-overs are queued from the moment the first launch listens and
// are delivered, in order and one at a time on a task of their own, once a
// handler is set, so none is lost while the program is still starting.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qv::app::host {

struct HandOver {
  std::vector<std::string> args;  // the other launch's arguments, its program path first
  std::string working_dir;
};

struct SingleInstanceOptions {
  std::string unique_id = "com.quorvane.app";
  // The folder for the lock and the socket; empty: see above.
  std::filesystem::path folder;
  // How long a later launch keeps trying to reach the first one.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
};

class SingleInstance {
 public:
  // The first launch's side, listening.
  struct Primary {
    std::unique_ptr<SingleInstance> instance;
  };
  // This launch handed its arguments over; it should now end with code 0.
  struct HandedOver {};

  static Result<std::variant<Primary, HandedOver>> Acquire(const HandOver& mine, SingleInstanceOptions options = {});

  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts delivering hand-overs (queued ones first) to `handler`.
  void SetHandler(std::function<void(const HandOver&)> handler);

  const std::filesystem::path& SocketPath() const { return socket_path_; }

  // The folder used when options.folder is empty.
  static Result<std::filesystem::path> DefaultFolder(const std::string& unique_id);

 private:
  SingleInstance() = default;
  void AcceptLoop();
  void DeliverLoop();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread acceptor_;
  std::thread deliverer_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HandOver> queue_;
  std::function<void(const HandOver&)> handler_;
  bool stopping_ = false;
};

// The wire form of a hand-over: one JSON line.
std::string EncodeHandOver(const HandOver& h);
Result<HandOver> DecodeHandOver(std::string_view line);

}  // namespace qv::app::host
