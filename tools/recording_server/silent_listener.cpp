#include "tools/recording_server/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::tools::recording_server {
namespace {

Result<int> BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Failf("bind: {}", std::strerror(errno));
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failf("getsockname: {}", std::strerror(errno));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

Status SilentListener::Start() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  auto port = BindLoopback(fd_);
  if (!port) return Fail(port.error());
  if (listen(fd_, 64) != 0) return Failf("listen: {}", std::strerror(errno));
  port_ = *port;
  return Ok();
}

Result<int> RefusedPort() {
  // Bind a port without listening on it: while the socket stays open no one
  // else gets it; closing it right away would let another test take it, so
  // the socket is kept open for the life of the process.
  static int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  static Result<int> port = fd >= 0 ? BindLoopback(fd) : Result<int>(Fail("socket failed"));
  return port;
}

}  // namespace qv::tools::recording_server
