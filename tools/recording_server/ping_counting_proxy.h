// A plaintext TCP relay on 127.0.0.1 that forwards every connection to a
// target port and counts the HTTP/2 PING frames (not acknowledgements) that
// clients send through it. Lets tests see a channel's keep-alive pings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::tools::recording_server {

class PingCountingProxy {
 public:
  explicit PingCountingProxy(int target_port) : target_port_(target_port) {}
  ~PingCountingProxy();
  PingCountingProxy(const PingCountingProxy&) = delete;
  PingCountingProxy& operator=(const PingCountingProxy&) = delete;

  Status Start();
  int Port() const { return port_; }
  int ClientPings() const { return client_pings_.load(); }
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Relay(int from, int to, bool from_client);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> client_pings_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace qv::tools::recording_server
