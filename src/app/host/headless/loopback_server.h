// A small HTTP/1.1 and WebSocket (RFC 6455) server for the loopback
// interface: GET requests answered by a handler, and upgrades to WebSocket
// text-message connections. One thread per connection (at most
// kMaxConnections at once); every response closes its connection.
//
// Any local user can connect, so no client may hold a slot for long without
// the token: a connection has kRequestHeadTimeout to send its whole request
// head (for an upgrade, the handshake request), and when every slot is taken
// the connection that has waited longest for its head is closed to make
// room. Upgraded connections, which passed the handler's checks, are never
// closed for room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::app::host::headless {

inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxRequestHead = 16 * 1024;
inline constexpr size_t kMaxMessage = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRequestHeadTimeout = std::chrono::seconds(5);

struct ServerLimits {
  std::chrono::milliseconds head_timeout = kRequestHeadTimeout;
  size_t max_connections = kMaxConnections;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::map<std::string, std::string> headers;  // names in lower case

  // The header's value, empty when absent.
  std::string Header(std::string_view lower_name) const;
  // The first value of a query parameter (percent-decoded), empty when absent.
  std::string QueryParam(std::string_view name) const;
  // The value of a cookie, empty when absent.
  std::string Cookie(std::string_view name) const;
  bool IsWebSocketUpgrade() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Sends one text message; false once the connection is gone. Thread-safe.
  virtual bool SendText(std::string_view text) = 0;
  // Starts the closing handshake (and ends the connection).
  virtual void Close() = 0;
};

struct ServerHandlers {
  // Answers a plain request.
  std::function<HttpResponse(const HttpRequest&)> on_http;
  // Decides on an upgrade; a refusal is answered with the response returned
  // (status other than 101).
  std::function<std::optional<HttpResponse>(const HttpRequest&)> refuse_websocket;
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_open;
  // Runs on the connection's thread, one message at a time.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string)> on_message;
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_close;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerHandlers handlers, ServerLimits limits = {});
  ~LoopbackServer();  // Stop()

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and starts accepting.
  Status Start(int port = 0);
  int Port() const { return port_; }
  // Closes the listener and every connection and waits for their threads.
  void Stop();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& conn);
  void ServeWebSocket(const std::shared_ptr<Conn>& conn, const HttpRequest& request);
  void Reap(bool all);
  // Under mu_: whether a slot is free, after closing the connection that has
  // waited longest for its request head when none is.
  bool MakeRoom();

  ServerHandlers handlers_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;
  struct Worker {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };
  std::vector<Worker> workers_;
};

// The Sec-WebSocket-Accept value for a client's key.
std::string WebSocketAccept(std::string_view key);

}  // namespace qv::app::host::headless
