// A recording server for throughput benchmarks: it speaks the Recorder service
// as the recording test server does, confirms every chunk of an upload as it
// arrives and throws the bytes away, so that a benchmark measures the client
// rather than the server. The other calls answer at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::bench::upload {

// The sink in a child process of its own, so that the parent's CPU time is
// the client's alone. Start it before the parent makes any thread: the child
// is forked.
class SinkServerProcess {
 public:
  SinkServerProcess() = default;
  ~SinkServerProcess();
  SinkServerProcess(const SinkServerProcess&) = delete;
  SinkServerProcess& operator=(const SinkServerProcess&) = delete;

  // Forks the child and waits until it listens on a free loopback port.
  bool Start();
  // Ends the child and waits for it.
  void Stop();

  // "127.0.0.1:PORT".
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int keep_alive_fd_ = -1;  // the child ends when this pipe closes
  std::string address_;
};

}  // namespace qv::bench::upload
