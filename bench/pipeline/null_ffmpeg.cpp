// Stands in for ffmpeg where the benchmark leaves the encoding out: reads its
// input to the end and throws it away, growing the output file (its last
// argument) by one byte per 64 KiB read so the encoder's stall watchdog sees
// a live file. Answers "-version" with exit status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0) return 0;
  }
  if (argc < 2) return 2;
  const int out = ::open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  static char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    static size_t pending = 0;
    pending += static_cast<size_t>(n);
    if (pending >= sizeof buf) {
      pending -= sizeof buf;
      if (::write(out, "x", 1) != 1) return 1;
    }
  }
  ::close(out);
  return 0;
}
