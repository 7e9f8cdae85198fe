// demo_web_server: stands in for the web application on one machine with no
// network. Serves, on 127.0.0.1 and a free port, the answers the
// program needs from its `app_url`: a recording's public link and its shares,
// the folder tree, a recording's update, the problem report upload, and a
// page for every /app/... address a browser opens. Prints "listening URL"
// first, then one line per request with the size of its body or form parts
// ("POST /api/v0/feedback 2048 bytes");
// ends on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/rest_server/rest_server.h"

namespace {

using qv::testing::RestServer;

constexpr const char* kRecording = R"(/api/v0/account/\d+/recording/\d+)";

void Serve(RestServer& server) {
  server.SetDefaultReply({.status = 404, .body = R"({"detail":"not served by the demo"})"});
  server.SetPatternReply("POST", std::string(kRecording) + "/share",
                         {.body = R"({"shared_id":"demo-share","type":"public_link"})"});
  server.SetPatternReply("GET", std::string(kRecording) + "/shares",
                         {.body = R"([{"shared_id":"demo-share","type":"public_link"}])"});
  server.SetPatternReply("PUT", kRecording, {.body = "{}"});
  server.SetPatternReply(
      "GET", R"(/api/v0/account/\d+/folder/tree)",
      {.body = R"({"folder_id":1,"level":0,"name":"Demo","path":"/","children":[)"
               R"({"folder_id":2,"level":1,"name":"Meetings","path":"/Meetings","children":[]}]})"});
  server.SetReply("POST", "/api/v0/feedback", {.body = R"({"status":"received"})"});
  server.SetPatternReply("GET", "/app(/.*)?",
                         {.content_type = "text/html; charset=utf-8",
                          .body = "<!doctype html><title>Quorvane demo</title>"
                                  "<p>The demo's web application: this page stands in for the real one.</p>"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (no arguments)\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  RestServer server;
  Serve(server);
  std::printf("listening %s\n", server.BaseURL().c_str());
  std::fflush(stdout);

  // Requests are printed from a thread of their own; the main thread waits
  // for the stop signal.
  std::atomic<bool> done{false};
  std::thread printer([&] {
    std::size_t printed = 0;
    while (!done) {
      auto requests = server.Requests();
      for (; printed < requests.size(); ++printed) {
        const auto& r = requests[printed];
        std::size_t size = r.body.size();
        for (const auto& [name, content] : r.form) size += content.size();
        std::printf("%s %s %zu bytes\n", r.method.c_str(), r.target.c_str(), size);
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int signal = 0;
  sigwait(&stop, &signal);
  done = true;
  printer.join();
  return 0;
}
