#include "common/system/linux/linux_os.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "common/system/data_folder.h"
#include "common/system/linux/desktop_entry.h"
#include "common/system/linux/pulse_sessions.h"
#include "common/system/linux/x11_monitors.h"

namespace qv::common::system::linux {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

Status MakeFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failf("mkdir {}: {}", folder.string(), ec.message());
  return Ok();
}

// Sets an open-file-description lock on the marker's first byte without
// waiting. Such locks belong to the open file, not the process, so two
// holders in one process count as two instances, and a lock changes its kind
// in one step (no moment without a lock).
Result<bool> TryLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(Error(std::strerror(errno)));
  }
  return true;
}

// Every instance holds a read lock on the marker for its whole life. The one
// that can take the write lock is alone: it turns that into its read lock
// atomically. Another that finds the marker held takes a read lock beside the
// others. Neither step waits: a write lock is held only for the instant an
// instance starts, and one that finds such a lock tries again.
Result<bool> TakeMarker(int fd) {
  constexpr int kAttempts = 1000;
  for (int i = 0; i < kAttempts; ++i) {
    auto alone = TryLock(fd, F_WRLCK);
    if (!alone) return Fail(alone.error());
    if (*alone) {
      auto shared = TryLock(fd, F_RDLCK);  // a downgrade never conflicts
      if (!shared) return Fail(shared.error());
      return false;
    }
    auto beside = TryLock(fd, F_RDLCK);
    if (!beside) return Fail(beside.error());
    if (*beside) return true;
    // Another instance is in the instant of starting.
    ::sched_yield();
  }
  // Someone kept the write lock throughout: an instance is there, though this
  // one holds no read lock beside it.
  return true;
}

// The file a path names once every link on the way is followed; the target
// of a dangling link is the file to create.
Result<fs::path> FollowLinks(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || status.type() != fs::file_type::symlink) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return Failf("readlink {}: {}", path.string(), ec.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return Failf("{}: too many levels of symbolic links", path.string());
}

class LinuxOS : public OS {
 public:
  explicit LinuxOS(LinuxOSOptions options) : options_(std::move(options)) {
    if (!options_.executable) options_.executable = [] { return ExecutablePath(); };
  }
  ~LinuxOS() override { (void)Release(); }

  Result<bool> CheckIsRunning() override {
    fs::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
      folder = runtime;
    } else {
      auto data = system::GetLocalDataFolder();
      if (!data) return WrapFail("failed to create mutex", data.error());
      folder = *data;
    }
    fs::path path = folder / "QuorvaneMutex.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return WrapFail("failed to create mutex", ErrnoError("open " + path.string(), errno));
    auto existed = TakeMarker(fd);
    if (!existed) {
      ::close(fd);
      return WrapFail("failed to create mutex", Error::Wrap("lock " + path.string(), existed.error()));
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
    return *existed;
  }

  Result<bool> CheckMicActivity() override {
    if (!checker_) {
      if (!options_.sessions) options_.sessions = std::make_unique<PulseCaptureSessions>();
      checker_ = std::make_unique<MicActivityChecker>(*options_.sessions, static_cast<uint32_t>(::getpid()));
    }
    return checker_->Check();
  }

  Result<std::vector<MonitorInfo>> GetAvailableMonitors() override {
    return system::GetAvailableMonitors(Monitors());
  }

  Result<std::string> GetLocalDataFolder() override { return system::GetLocalDataFolder(); }

  Result<MonitorInfo> GetMonitorInfo(int screen) override { return system::GetMonitorInfo(Monitors(), screen); }

  Status Release() override {
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
    return Ok();
  }

  Status RemoveAutostart() override {
    auto path = AutostartPath();
    if (!path) return WrapFail("failed to remove shortcut", path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return WrapFail("failed to remove shortcut", ErrnoError("remove " + path->string(), errno));
    }
    return Ok();
  }

  Status RestartApplication() override { return Ok(); }

  Status SetupAutostart() override {
    auto exe = options_.executable();
    if (!exe) return WrapFail("failed to get executable path", exe.error());
    auto path = AutostartPath();
    if (!path) return WrapFail("failed to create autostart folder", path.error());
    if (auto st = MakeFolders(path->parent_path()); !st) return WrapFail("failed to create autostart folder", st.error());
    auto entry = AutostartEntry(*exe);
    if (!entry) return Fail(entry.error());
    if (auto st = WriteFileAtomic(*path, *entry, 0644); !st) return WrapFail("failed to save autostart entry", st.error());
    return Ok();
  }

 private:
  static Result<fs::path> AutostartPath() {
    auto config = ConfigHome();
    if (!config) return Fail(config.error());
    return *config / "autostart" / kAutostartFileName;
  }

  MonitorEnumerator& Monitors() {
    if (!options_.monitors) options_.monitors = std::make_unique<X11MonitorEnumerator>();
    return *options_.monitors;
  }

  LinuxOSOptions options_;
  std::unique_ptr<MicActivityChecker> checker_;
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<OS> NewOS(LinuxOSOptions options) { return std::make_unique<LinuxOS>(std::move(options)); }

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("readlink /proc/self/exe: {}", ec.message());
  return p;
}

Status RegisterURLScheme() {
  auto exe = ExecutablePath();
  if (!exe) return WrapFail("failed to get executable path", exe.error());
  return RegisterURLScheme(*exe);
}

Status RegisterURLScheme(const fs::path& executable) {
  auto data = DataHome();
  if (!data) return WrapFail("failed to write desktop entry", data.error());
  fs::path apps = *data / "applications";
  if (auto st = MakeFolders(apps); !st) return WrapFail("failed to write desktop entry", st.error());
  auto entry = URLSchemeEntry(executable);
  if (!entry) return Fail(entry.error());
  if (auto st = WriteFileAtomic(apps / kURLSchemeDesktopId, *entry, 0644); !st) {
    return WrapFail("failed to write desktop entry", st.error());
  }

  auto config = ConfigHome();
  if (!config) return WrapFail("failed to set default handler", config.error());
  if (auto st = MakeFolders(*config); !st) return WrapFail("failed to set default handler", st.error());
  // A list kept elsewhere behind a link (dotfiles) is changed where it lies;
  // the link stays.
  auto list = FollowLinks(*config / "mimeapps.list");
  if (!list) return WrapFail("failed to set default handler", list.error());
  std::string old;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*list, ec))) {
    auto text = ReadFile(*list);
    if (!text) return WrapFail("failed to set default handler", text.error());
    old = std::move(*text);
  }
  std::string updated = SetDefaultApplication(old, kURLSchemeMimeType, kURLSchemeDesktopId);
  if (updated != old) {
    if (auto st = WriteFileAtomic(*list, updated, 0644); !st) return WrapFail("failed to set default handler", st.error());
  }
  Logf("[URLHandler] URL scheme registered: quorvane:// -> {}\n", executable.string());
  return Ok();
}

}  // namespace qv::common::system::linux
