// Starts an httplib server's accept loop on a thread of its own and returns
// once the loop runs. A stop() that comes before the loop runs is lost, and a
// join after it would wait for ever.
#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace qv::testing {

inline std::thread StartAcceptLoop(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    server.stop();
    thread.join();
    throw std::runtime_error("the test server did not start");
  }
  return thread;
}

}  // namespace qv::testing
