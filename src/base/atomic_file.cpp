/*
 * Writes a file through a temporary neighbour that is renamed over the target, and reads whole
 * files back. The order carries the guarantee: content and permission bits are complete and synced
 * before the rename, and the folder is synced after it. System calls report through errno, which
 * is copied before any clean-up call can change it.
 */
#include "base/atomic_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {
namespace {

std::unexpected<Error> StepError(std::string_view step, const std::string& what, int err) {
  return Failf("{} {}: {}", step, what, std::strerror(err));
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       std::string_view temp_suffix) {
  const std::string target = path.string();
  const std::string temp = target + std::string(temp_suffix);
  const mode_t perm = mode & 07777;

  const int fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return StepError("create", temp, errno);

  // From here on every failure removes the temporary file.
  auto fail = [&](std::string_view step, int err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return StepError(step, temp, err);
  };

  // The mode given to open is reduced by the umask and ignored for an existing file, so the bits
  // are set again here.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno, true);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno, true);
    }
    // write may take only part of the data; the next round continues after it.
    done += static_cast<std::size_t>(n);
  }
  // Without this sync a crash after the rename could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return fail("sync", errno, true);
  // The descriptor is not closed a second time after a failure, as its number may already be
  // reused.
  if (::close(fd) != 0) return fail("close", errno, false);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Failf("rename {} to {}: {}", temp, target, std::strerror(err));
  }

  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error means the target already has the new content, but its durability is not
  // confirmed.
  if (dfd < 0) return StepError("open folder", dir.string(), errno);
  if (::fsync(dfd) != 0) {
    const int err = errno;
    ::close(dfd);
    return StepError("sync folder", dir.string(), err);
  }
  ::close(dfd);
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StepError("open", path.string(), errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return StepError("read", path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qv
