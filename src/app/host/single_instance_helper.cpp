// Test helper: one launch of a program that holds the single instance.
//
//   app_host_single_instance_helper FOLDER ARGS...
//
// Prints "primary" once it is the first instance, then one line "got <args
// joined by blanks>" per hand-over, and ends after a hand-over holding
// "--quit". A later launch prints "handed-over" and ends with 0.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "app/host/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qv::app::host::HandOver mine;
  for (int i = 0; i < argc; ++i) {
    if (i != 1) mine.args.emplace_back(argv[i]);
  }
  qv::app::host::SingleInstanceOptions options;
  options.folder = argv[1];
  auto acquired = qv::app::host::SingleInstance::Acquire(mine, options);
  if (!acquired) {
    fmt::print("error: {}\n", acquired.error());
    return 1;
  }
  if (std::holds_alternative<qv::app::host::SingleInstance::HandedOver>(*acquired)) {
    fmt::print("handed-over\n");
    return 0;
  }
  auto& primary = std::get<qv::app::host::SingleInstance::Primary>(*acquired);
  fmt::print("primary\n");
  std::fflush(stdout);
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  primary.instance->SetHandler([&](const qv::app::host::HandOver& h) {
    std::string joined;
    for (size_t i = 1; i < h.args.size(); ++i) joined += (i > 1 ? " " : "") + h.args[i];
    fmt::print("got {}\n", joined);
    std::fflush(stdout);
    if (joined.find("--quit") != std::string::npos) {
      std::lock_guard lock(mu);
      quit = true;
      cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return quit; });
  return 0;
}
