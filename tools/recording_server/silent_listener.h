// A TCP listener on 127.0.0.1 that never accepts or answers: connections
// complete in the kernel's backlog, and nothing is ever said on them. Stands
// in for a server that cannot be reached in time.
#pragma once

#include "base/error.h"

namespace qv::tools::recording_server {

class SilentListener {
 public:
  SilentListener() = default;
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  Status Start();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
Result<int> RefusedPort();

}  // namespace qv::tools::recording_server
