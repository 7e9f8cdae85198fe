/*
 * Accepts loopback connections on a port the kernel picks, opens a connection to the target port
 * for each, and runs two relay threads per pair, one per direction. Only the client-to-target
 * thread parses what it forwards, as HTTP/2 frames, and raises the atomic ping counter. The accept
 * loop records relayed sockets and threads under mu_, and the destructor wakes and joins those
 * threads before it closes the sockets.
 */
#include "tools/recording_server/ping_counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::tools::recording_server {
namespace {

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kFrameHeaderSize = 9;
constexpr unsigned char kPingFrame = 0x6;
constexpr unsigned char kAckFlag = 0x1;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

PingCountingProxy::~PingCountingProxy() {
  stopping_ = true;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    // Shutting a socket down makes a blocked read in Relay return, while the descriptor number
    // stays reserved. Closing waits until the joins are done, so no relay can touch a reused
    // number.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  // The accept thread goes first because it appends to threads_, which the next loop walks without
  // the lock.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

Status PingCountingProxy::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr = Loopback(0);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    return Failf("listen: {}", std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  // Binding to port 0 let the kernel choose, so the real port has to be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

void PingCountingProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      // This pair is not in fds_ yet, so the destructor would not close it.
      close(client);
      if (upstream >= 0) close(upstream);
      continue;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { Relay(client, upstream, true); });
    threads_.emplace_back([this, client, upstream] { Relay(upstream, client, false); });
  }
}

void PingCountingProxy::Relay(int from, int to, bool from_client) {
  std::string pending;  // client bytes not yet parsed into whole frames
  bool preface_seen = false;
  char buf[16384];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // A peer that has gone away must fail the write, not raise SIGPIPE.
      ssize_t w = send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
    if (!from_client) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    if (!preface_seen) {
      if (pending.size() < kPrefaceSize) continue;
      pending.erase(0, kPrefaceSize);
      preface_seen = true;
    }
    while (pending.size() >= kFrameHeaderSize) {
      auto b = [&](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
      // The length is 24 bits, high byte first, and excludes the header: bytes 0, 1, 2 give 258,
      // so the whole frame takes 267 bytes.
      std::size_t length = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
      if (pending.size() < kFrameHeaderSize + length) break;
      if (b(3) == kPingFrame && (b(4) & kAckFlag) == 0) ++client_pings_;
      pending.erase(0, kFrameHeaderSize + length);
    }
  }
  // Passes on the end of input only; the opposite direction can still carry a reply.
  shutdown(to, SHUT_WR);
}

}  // namespace qv::tools::recording_server
