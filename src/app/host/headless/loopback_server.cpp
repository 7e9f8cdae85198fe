#include "app/host/headless/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::app::host::headless {

namespace {

// Strips spaces and tabs, the blanks HTTP allows around a value. A text of blanks alone becomes
// empty, since the two ends meet.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Gives -1 for a character that is no hexadecimal digit, which PercentDecode uses to tell a real
// escape from a stray percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "%41" i + 2 is 2 and the size 3, so it decodes to 4
    // * 16 + 1 = 65, "A". A cut or malformed escape such as "%4" or "%zz" is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Looks for a whole item in a comma-separated list: "keep-alive, Upgrade" holds "upgrade" but not
// "up". The list is lowered here, the token is not, so callers pass it in lower case.
bool HasToken(std::string_view list, std::string_view token) {
  std::string lower = ToLowerAscii(list);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t comma = lower.find(',', start);
    std::string item = Trim(std::string_view(lower).substr(start, comma == std::string::npos ? std::string::npos
                                                                                              : comma - start));
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

const char* StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the data, so the rest is offered again until nothing is left. False
// means a broken connection or a send timeout, and part of the data may already be out.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A value of 0 seconds switches the timeout off, which ServeWebSocket relies on.
void SetTimeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

std::string HttpRequest::Header(std::string_view lower_name) const {
  // Serve stores names in lower case, so the name asked for must be too. A missing header and an
  // empty one both give an empty text.
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

// The first pair with the name wins. Names and values are decoded after the split, so an escaped
// "&" or "=" stays part of its value. In "mode=main&token=T" the first pair ends at 9 and the next
// starts at 10.
std::string HttpRequest::QueryParam(std::string_view name) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = std::string_view(query).substr(start, amp == std::string::npos ? std::string::npos
                                                                                           : amp - start);
    size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair counts as the name and its value is empty.
    if (PercentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

// Splits at semicolons and trims, so "other=1; a=2" gives 2 for "a". Values are returned as sent,
// without percent decoding, and the first match wins.
std::string HttpRequest::Cookie(std::string_view name) const {
  std::string cookies = Header("cookie");
  size_t start = 0;
  while (start < cookies.size()) {
    size_t semi = cookies.find(';', start);
    std::string pair = Trim(std::string_view(cookies).substr(start, semi == std::string::npos ? std::string::npos
                                                                                               : semi - start));
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return {};
}

bool HttpRequest::IsWebSocketUpgrade() const {
  return HasToken(Header("upgrade"), "websocket") && HasToken(Header("connection"), "upgrade");
}

std::string WebSocketAccept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes, which base64 turns into 28 characters and a closing zero, well within
  // the 64 bytes of encoded.
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

// One client connection, shared by its worker, the server and the handlers. Only the worker reads,
// so buffer has no lock. send_mu keeps frames whole and guards the step to closed; fd_mu keeps the
// descriptor from being closed while another thread shuts it down. Where both are held, send_mu is
// taken first.
struct LoopbackServer::Conn : WebSocketConnection {
  std::mutex fd_mu;
  int fd = -1;
  std::string buffer;  // bytes read ahead
  std::mutex send_mu;
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  // Still reading its request head (and so not yet past any check).
  std::atomic<bool> awaiting_head{true};
  // Marks a connection that was shut down for room but whose thread may not have ended, so
  // MakeRoom neither counts it nor picks it twice.
  bool evicted = false;  // under the server's mu_
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();

  // Fill, giving up at the deadline.
  bool FillBefore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Rounded up, so that a rest below one millisecond still waits 1 ms instead of counting as
      // nothing left.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // The cap keeps the value within int. When poll runs out without data, the loop works out
      // the time left afresh.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n > 0) return Fill();
    }
  }

  // Reads at least one more byte into the buffer.
  bool Fill() {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // Reached when the peer has closed (0) or on an error, which includes the receive timeout;
      // the callers treat them alike and give up.
      return false;
    }
  }
  bool ReadExact(size_t n, std::string& out) {
    // A read may bring more than was asked for. What lies beyond n stays in buffer for the next
    // call, so frames that arrive together are not lost.
    while (buffer.size() < n) {
      if (!Fill()) return false;
    }
    out = buffer.substr(0, n);
    buffer.erase(0, n);
    return true;
  }
  bool SendFrame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    // The top bit marks a final fragment: every message leaves as one frame. Frames from a server
    // carry no mask.
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      // 126 announces a 16-bit length, high byte first: 300 bytes are written as 126, 0x01, 0x2C.
      frame.push_back(126);
      frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      // 127 announces a 64-bit length, again with the highest byte first.
      frame.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
      }
    }
    frame.append(payload);
    std::lock_guard lock(send_mu);
    // Checked under send_mu, which the worker also holds when it closes the descriptor, so no
    // frame goes to a number the system may have given to another socket.
    if (closed) return false;
    if (!SendAll(fd, frame)) {
      // A failed send may have left half a frame on the wire, and whatever followed would be
      // misread, so the connection takes no more frames.
      closed = true;
      return false;
    }
    return true;
  }
  bool SendText(std::string_view text) override { return SendFrame(0x1, text); }
  void Close() override {
    // The two bytes are the close code, high byte first: 0x03E8 = 1000.
    std::string code("\x03\xE8", 2);  // 1000, normal closure
    SendFrame(0x8, code);
    {
      std::lock_guard lock(send_mu);
      closed = true;
    }
    std::lock_guard lock(fd_mu);
    // shutdown wakes the worker blocked in recv; closing the descriptor is left to that worker,
    // which may still be using the number.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

LoopbackServer::LoopbackServer(ServerHandlers handlers, ServerLimits limits)
    : handlers_(std::move(handlers)), limits_(limits) {}

LoopbackServer::~LoopbackServer() { Stop(); }

Status LoopbackServer::Start(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Failf("failed to create socket: {}", std::strerror(errno));
  // SO_REUSEADDR lets a restarted program take the same port while connections of the last run are
  // still winding down.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    // The cause is saved first, because close may overwrite errno.
    std::string cause = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return Failf("failed to listen on 127.0.0.1:{}: {}", port, cause);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks one at bind, so the real number is read back from the socket.
  port_ = ntohs(addr.sin_port);
  // Stop writes to this descriptor to wake the acceptor, which otherwise sleeps in poll without a
  // time limit.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

void LoopbackServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  // The acceptor is joined before the descriptors it polls are closed and before the last Reap,
  // after which no new worker can be added.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  Reap(true);
}

// Joins workers that are done, or all of them at the end. They are moved out of the list under mu_
// and joined after it is released, so a slow worker does not keep the lock.
void LoopbackServer::Reap(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->conn->done) {
        if (all) {
          std::lock_guard fd_lock(it->conn->fd_mu);
          // Without this a worker waiting for a quiet page would stay in recv, and the join below
          // would not return. An fd of -1 means the worker has closed it already.
          if (it->conn->fd >= 0) ::shutdown(it->conn->fd, SHUT_RDWR);
        }
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake descriptor comes first, so a stop wins over a client that arrives at the same
    // moment.
    if (fds[1].revents != 0 || stopping_) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished workers are cleared away before the slots are counted. Reap locks mu_ itself, so it
    // has to run before the lock below.
    Reap(false);
    std::lock_guard lock(mu_);
    if (!MakeRoom()) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    Worker worker;
    worker.conn = conn;
    // The lambda holds its own reference to the connection, so the object outlives the list entry
    // for as long as the thread needs it.
    worker.thread = std::thread([this, conn] {
      RunGuarded("[PANIC] Host connection panic: ", [&] { Serve(conn); });
      {
        std::lock_guard send_lock(conn->send_mu);  // no send is under way on this descriptor
        conn->closed = true;
        // Held over the close and the reset to -1, so Close, Reap and MakeRoom see either a live
        // descriptor or none.
        std::lock_guard fd_lock(conn->fd_mu);
        ::close(conn->fd);
        conn->fd = -1;
      }
      // Set last: Reap joins a worker marked done, and by then the thread has nothing left that
      // could block.
      conn->done = true;
    });
    workers_.push_back(std::move(worker));
  }
}

// Call with mu_ held. When the slots are full, the connection that has waited longest for its head
// is shut down and its slot counts as free at once. With a limit of 3 and three open, one of them
// still in its head, that one goes and the newcomer takes its place; with none in its head, the
// newcomer is turned away.
bool LoopbackServer::MakeRoom() {
  size_t open = 0;
  Worker* oldest = nullptr;
  for (auto& w : workers_) {
    if (w.conn->done || w.conn->evicted) continue;
    ++open;
    if (w.conn->awaiting_head && (!oldest || w.conn->accepted < oldest->conn->accepted)) oldest = &w;
  }
  if (open < limits_.max_connections) return true;
  if (!oldest) return false;  // every slot is a checked connection
  oldest->conn->evicted = true;
  std::lock_guard fd_lock(oldest->conn->fd_mu);
  if (oldest->conn->fd >= 0) ::shutdown(oldest->conn->fd, SHUT_RDWR);
  return true;
}

namespace {

std::string FormatResponse(const HttpResponse& response, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, StatusText(response.status));
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  // Content-Length is the size of the body even when head_only leaves it out, as HEAD should
  // report what GET would send. The connection serves one request, hence "close".
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  if (!head_only) out += response.body;
  return out;
}

HttpResponse Plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

void LoopbackServer::Serve(const std::shared_ptr<Conn>& conn) {
  SetTimeout(conn->fd, SO_RCVTIMEO, 10);
  SetTimeout(conn->fd, SO_SNDTIMEO, 10);
  // The whole head within the deadline, however the bytes trickle in.
  const auto deadline = std::chrono::steady_clock::now() + limits_.head_timeout;
  size_t head_end;
  while ((head_end = conn->buffer.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each further read, so the buffer can pass the limit by at most
    // one chunk of 8192 bytes.
    if (conn->buffer.size() > kMaxRequestHead) {
      SendAll(conn->fd, FormatResponse(Plain(431, "request head too large"), false));
      return;
    }
    if (!conn->FillBefore(deadline)) return;
  }
  // From here on MakeRoom leaves this connection alone.
  conn->awaiting_head = false;
  std::string head = conn->buffer.substr(0, head_end);
  // The 4 is the blank line's \r\n\r\n. Bytes after it stay in the buffer, where ServeWebSocket
  // reads its first frames.
  conn->buffer.erase(0, head_end + 4);

  HttpRequest request;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves "/a". With a single space both are the same and the line is refused.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || request_line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    SendAll(conn->fd, FormatResponse(Plain(400, "bad request"), false));
    return;
  }
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = request.target.find('?');
  // Without "?" q is npos, so the whole target is the path and query stays empty.
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? head.size() : eol + 2;
    size_t colon = line.find(':');
    // A line without a colon is passed over; it does not fail the request.
    if (colon == std::string::npos) continue;
    std::string name = ToLowerAscii(Trim(std::string_view(line).substr(0, colon)));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    auto [it, inserted] = request.headers.emplace(name, value);
    // A repeated header is joined to the first with the separator its reader splits at: semicolons
    // for Cookie, commas for lists such as Connection.
    if (!inserted) it->second += (name == "cookie" ? "; " : ", ") + value;
  }

  if (request.IsWebSocketUpgrade()) {
    if (handlers_.refuse_websocket) {
      // The handler is asked before the 101 goes out, so a refusal can still be an ordinary HTTP
      // response.
      if (auto refusal = handlers_.refuse_websocket(request)) {
        SendAll(conn->fd, FormatResponse(*refusal, false));
        return;
      }
    }
    ServeWebSocket(conn, request);
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    SendAll(conn->fd, FormatResponse(Plain(405, "method not allowed"), false));
    return;
  }
  HttpResponse response = handlers_.on_http ? handlers_.on_http(request) : Plain(404, "not found");
  SendAll(conn->fd, FormatResponse(response, request.method == "HEAD"));
}

void LoopbackServer::ServeWebSocket(const std::shared_ptr<Conn>& conn, const HttpRequest& request) {
  std::string key = request.Header("sec-websocket-key");
  if (request.method != "GET" || key.empty() || request.Header("sec-websocket-version") != "13") {
    SendAll(conn->fd, FormatResponse(Plain(400, "bad websocket request"), false));
    return;
  }
  std::string accept = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      WebSocketAccept(key));
  // If the handshake cannot be sent, the function returns before on_open, so on_close is not
  // called either.
  if (!SendAll(conn->fd, accept)) return;
  // The send timeout set in Serve stays, so a page that stops reading makes a send fail instead of
  // blocking the sender for good.
  SetTimeout(conn->fd, SO_RCVTIMEO, 0);  // the page may stay quiet for hours
  std::shared_ptr<WebSocketConnection> ws = conn;
  // Called after the 101 is out, so an event sent by another thread cannot get ahead of the
  // handshake.
  if (handlers_.on_open) handlers_.on_open(ws);

  std::string message;
  bool in_message = false;
  for (;;) {
    std::string header;
    if (!conn->ReadExact(2, header)) break;
    auto b0 = static_cast<uint8_t>(header[0]);
    auto b1 = static_cast<uint8_t>(header[1]);
    bool fin = (b0 & 0x80) != 0;
    uint8_t opcode = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    uint64_t length = b1 & 0x7F;
    if ((b0 & 0x70) != 0 || !masked) break;  // no extensions; clients must mask
    std::string ext;
    if (length == 126) {
      if (!conn->ReadExact(2, ext)) break;
      // The bytes are made unsigned first, or values from 0x80 up would be widened as negative
      // numbers. 0x01 0x2C gives 256 + 44 = 300.
      length = (static_cast<uint64_t>(static_cast<uint8_t>(ext[0])) << 8) | static_cast<uint8_t>(ext[1]);
    } else if (length == 127) {
      if (!conn->ReadExact(8, ext)) break;
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<uint8_t>(c);
    }
    // Tested before the payload is read, so no memory is taken for it. length is compared alone
    // first, which keeps the sum from overflowing; the sum limits a message sent in many
    // fragments.
    if (length > kMaxMessage || message.size() + length > kMaxMessage) {
      std::string code("\x03\xF1", 2);  // 1009, message too big
      conn->SendFrame(0x8, code);
      break;
    }
    std::string mask, payload;
    if (!conn->ReadExact(4, mask) || !conn->ReadExact(static_cast<size_t>(length), payload)) break;
    // The four mask bytes repeat over the payload, so byte 5 is XORed with mask byte 1.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

    // Control frames may come between the fragments of a message, so this branch leaves message
    // and in_message untouched.
    if (opcode >= 0x8) {  // control frames
      if (!fin || payload.size() > 125) break;
      if (opcode == 0x8) {
        // Written by hand under the lock instead of through SendFrame, so that closed is set
        // before any other thread can send: nothing may follow a close frame.
        std::lock_guard lock(conn->send_mu);
        if (!conn->closed) {
          std::string frame;
          frame.push_back(static_cast<char>(0x88));
          // Only the code, the first two bytes, is sent back, without the reason text. An empty
          // close is answered with an empty one.
          frame.push_back(static_cast<char>(std::min<size_t>(payload.size(), 2)));
          frame.append(payload.substr(0, 2));
          SendAll(conn->fd, frame);
          conn->closed = true;
        }
        break;
      }
      // A ping is answered with a pong that carries the same payload. A pong from the client needs
      // no answer and is ignored.
      if (opcode == 0x9) conn->SendFrame(0xA, payload);
      continue;
    }
    // A continuation needs a message already begun, and a new text frame must not start inside
    // one; either breach ends the connection.
    if (opcode == 0x0) {
      if (!in_message) break;
    } else if (opcode == 0x1) {
      if (in_message) break;
      in_message = true;
      message.clear();
    } else {
      std::string code("\x03\xEB", 2);  // 1003, only text messages
      conn->SendFrame(0x8, code);
      break;
    }
    message += payload;
    // "Hel" without the final bit and "lo" with it reach the handler as one "Hello".
    if (fin) {
      in_message = false;
      if (handlers_.on_message) handlers_.on_message(ws, std::move(message));
      // A moved-from string has no promised content. Clearing it keeps message.size() right for
      // the limit check on the next frame.
      message.clear();
    }
  }
  {
    std::lock_guard lock(conn->send_mu);
    // Set before on_close, so a sender that still holds this connection from an earlier copy of
    // the page list gets false from SendText.
    conn->closed = true;
  }
  if (handlers_.on_close) handlers_.on_close(ws);
}

}  // namespace qv::app::host::headless
