#include "app/host/single_instance.h"

#include "base/json_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guard.h"
#include "base/log.h"

namespace qv::app::host {

namespace {

constexpr size_t kMaxHandOver = 256 * 1024;

Status CheckPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Failf("cannot inspect {}: {}", folder.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", folder.string());
  if (st.st_uid != ::getuid()) return Failf("{} belongs to another user", folder.string());
  if ((st.st_mode & 077) != 0) return Failf("{} is open to other users", folder.string());
  return Ok();
}

Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Failf("cannot read the peer's credentials: {}", std::strerror(errno));
  }
  return cred.uid;
}

sockaddr_un SocketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Reads up to a line feed (not included) within the socket's time-out.
Result<std::string> ReadLine(int fd, size_t limit) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n == 0 ? "connection closed" : std::string(std::strerror(errno)));
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > limit) return Fail("message too long");
  }
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One attempt to hand over; false when nobody listens (yet).
Result<bool> TryHandOver(const std::filesystem::path& socket_path, const std::string& line,
                         std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("failed to create socket: {}", std::strerror(errno));
  sockaddr_un addr = SocketAddress(socket_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return Failf("failed to reach the running instance: {}", std::strerror(err));
  }
  auto uid = PeerUID(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return Fail("the single-instance socket belongs to another user");
  }
  SetTimeouts(fd, timeout);
  std::string data = line + "\n";
  bool sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  auto answer = sent ? ReadLine(fd, 64) : Result<std::string>(Fail("send failed"));
  ::close(fd);
  if (!answer || *answer != "ok") return Fail("the running instance did not take the arguments");
  return true;
}

}  // namespace

std::string EncodeHandOver(const HandOver& h) {
  nlohmann::json j;
  j["args"] = h.args;
  j["cwd"] = h.working_dir;
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Result<HandOver> DecodeHandOver(std::string_view line) {
  auto parsed = ParseJsonUnordered(line, {.max_depth = kJsonMaxDepth, .max_bytes = kMaxHandOver});
  if (!parsed) return WrapFail("malformed hand-over", parsed.error());
  nlohmann::json& j = *parsed;
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) {
    return Fail("malformed hand-over");
  }
  HandOver h;
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return Fail("malformed hand-over");
    h.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) h.working_dir = j["cwd"].get<std::string>();
  return h;
}

Result<std::filesystem::path> SingleInstance::DefaultFolder(const std::string& unique_id) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (CheckPrivateFolder(runtime)) return std::filesystem::path(runtime);
  }
  std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("{}-{}", unique_id, ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("failed to create {}: {}", folder.string(), std::strerror(errno));
  }
  if (auto st = CheckPrivateFolder(folder); !st) return WrapFail("unsafe single-instance folder", st.error());
  return folder;
}

Result<std::variant<SingleInstance::Primary, SingleInstance::HandedOver>> SingleInstance::Acquire(
    const HandOver& mine, SingleInstanceOptions options) {
  std::filesystem::path folder = options.folder;
  if (folder.empty()) {
    auto f = DefaultFolder(options.unique_id);
    if (!f) return Fail(f.error());
    folder = *f;
  }
  std::filesystem::path lock_path = folder / (options.unique_id + ".lock");
  std::filesystem::path socket_path = folder / (options.unique_id + ".sock");
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Failf("single-instance socket path too long: {}", socket_path.string());
  }
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Failf("failed to open {}: {}", lock_path.string(), std::strerror(errno));

  const std::string line = EncodeHandOver(mine);
  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;  // the first instance
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lock_fd);
      return Failf("failed to lock {}: {}", lock_path.string(), std::strerror(err));
    }
    auto handed = TryHandOver(socket_path, line, options.connect_timeout);
    if (!handed) {
      ::close(lock_fd);
      return Fail(handed.error());
    }
    if (*handed) {
      ::close(lock_fd);
      return HandedOver{};
    }
    // The holder of the lock is not listening yet (or just ended): try again.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return Fail("the running instance does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  ::unlink(socket_path.c_str());  // left behind by an instance that crashed
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = SocketAddress(socket_path);
  if (self->listen_fd_ < 0 || ::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(self->listen_fd_, 16) != 0) {
    return Failf("failed to listen on {}: {}", socket_path.string(), std::strerror(errno));
  }
  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  SingleInstance* raw = self.get();
  self->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  self->deliverer_ = std::thread([raw] { raw->DeliverLoop(); });
  return Primary{std::move(self)};
}

SingleInstance::~SingleInstance() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (deliverer_.joinable()) deliverer_.join();
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::SetHandler(std::function<void(const HandOver&)> handler) {
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  cv_.notify_all();
}

void SingleInstance::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto uid = PeerUID(fd);
    if (!uid || *uid != ::getuid()) {
      Log("[Host] Refused a second-instance connection from another user");
      ::close(fd);
      continue;
    }
    SetTimeouts(fd, std::chrono::seconds(2));
    auto line = ReadLine(fd, kMaxHandOver);
    auto handover = line ? DecodeHandOver(*line) : Result<HandOver>(Fail(line.error()));
    if (!handover) {
      Logf("[Host] Dropped a second-instance hand-over: {}", handover.error());
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(*handover));
    }
    cv_.notify_all();
    [[maybe_unused]] auto n = ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    ::close(fd);
  }
}

void SingleInstance::DeliverLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (handler_ && !queue_.empty()); });
    if (stopping_) return;
    HandOver next = std::move(queue_.front());
    queue_.pop_front();
    auto handler = handler_;
    lock.unlock();
    RunGuarded("[PANIC] Second-instance handler panic: ", [&] { handler(next); });
    lock.lock();
  }
}

}  // namespace qv::app::host
