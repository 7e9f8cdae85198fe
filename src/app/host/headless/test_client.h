// Test helper: a raw loopback client for the headless host, for one HTTP
// request or a WebSocket after the upgrade (client frames masked, as the
// protocol requires).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace qv::app::host::headless::testing {

// A raw client connection: one request, or a WebSocket after the upgrade.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }

  void Send(std::string_view data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }

  // The response head (through the blank line); the rest stays buffered.
  std::string ReadHead() {
    while (buffer_.find("\r\n\r\n") == std::string::npos && Fill()) {
    }
    size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
  }
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buffer_, {});
  }

  void SendText(std::string_view text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    Send(frame);
  }
  // The next text message (empty at the end of the stream).
  std::string ReadText() {
    while (buffer_.size() < 2 && Fill()) {
    }
    if (buffer_.size() < 2) return {};
    size_t len = static_cast<uint8_t>(buffer_[1]) & 0x7F;
    size_t header = 2;
    if (len == 126) {
      while (buffer_.size() < 4 && Fill()) {
      }
      len = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
      header = 4;
    }
    while (buffer_.size() < header + len && Fill()) {
    }
    std::string text = buffer_.substr(header, len);
    buffer_.erase(0, header + len);
    return text;
  }

  bool connected_ = false;

 private:
  bool Fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace qv::app::host::headless::testing
