// A local recording server: serves the Recorder service on a loopback
// address, accepts one account key and stores uploaded files in a folder.
//
//   recording_server [--listen 127.0.0.1:50051] --key KEY [--storage DIR]
//                    [--satellite JSON]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/recording_server/recording_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  fmt::print(stderr,
             "usage: recording_server [--listen HOST:PORT] --key KEY [--storage DIR] [--satellite JSON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::tools::recording_server::ServerOptions options;
  options.listen_address = "127.0.0.1:50051";
  std::string key;
  std::string satellite = "{}";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen_address = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--storage") {
      options.storage_dir = value;
    } else if (arg == "--satellite") {
      satellite = value;
    } else {
      return Usage();
    }
  }
  if (key.empty()) return Usage();

  qv::tools::recording_server::RecordingServer server(options);
  server.AcceptKey(key, satellite);
  if (auto st = server.Start(); !st) {
    fmt::print(stderr, "recording_server: {}\n", st.error());
    return 1;
  }
  fmt::print("recording_server: listening on {}\n", server.Address());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) pause();
  server.Stop();
  return 0;
}
