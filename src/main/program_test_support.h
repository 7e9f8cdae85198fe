// What the tests that start the real program share: starting it, reading its
// files and logs, a scratch environment of its own, the page address it
// prints and its page bridge.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/host/headless/test_client.h"
#include "app/host/host.h"
#include "testing/pulse_server/child_process.h"

namespace qv::program_test {

// Opens the page's bridge on `ws` as the page does: the WebSocket upgrade
// with the run's token. Returns the answer's head ("HTTP/1.1 101 ..." when
// the program took it).
inline std::string OpenBridge(app::host::headless::testing::Client& ws, int port, std::string_view token) {
  ws.Send(fmt::format("GET /__qv/ws?token={0} HTTP/1.1\r\nHost: 127.0.0.1:{1}\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{1}\r\n\r\n",
                      token, port));
  return ws.ReadHead();
}

// One call over the page's bridge: sends it and reads until its answer.
// Each event pushed meanwhile goes to `onEvent` (dropped when none). An empty
// value when the connection closes first.
inline nlohmann::ordered_json CallOverBridge(
    app::host::headless::testing::Client& ws, int seq, std::string_view op,
    const nlohmann::ordered_json& args = nlohmann::ordered_json::array(),
    const std::function<void(const nlohmann::ordered_json&)>& onEvent = {}) {
  ws.SendText(fmt::format(R"({{"t":"call","seq":{},"id":{},"args":{}}})", seq, app::host::OperationID(op),
                          args.dump()));
  for (;;) {
    const std::string text = ws.ReadText();
    if (text.empty()) return {};
    auto message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!message.is_object()) continue;
    if (message.value("t", "") == "event") {
      if (onEvent) onEvent(message);
      continue;
    }
    if (message.value("seq", -1) == seq) return message;
  }
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file in `folder` whose name starts with `prefix` (the run logs by
// default), joined.
inline std::string ReadLogs(const std::filesystem::path& folder, std::string_view prefix = "quorvane_") {
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix) && !e.is_symlink()) text += ReadFile(e.path());
  }
  return text;
}

// Starts `program` with `args` in the environment `env`; its standard output
// and error go to stdout.txt and stderr.txt in `root`.
inline Result<qv::testing::ChildProcess> StartProgram(const std::string& program, const std::filesystem::path& root,
                                                      const std::map<std::string, std::string>& env,
                                                      std::vector<std::string> args = {}) {
  args.insert(args.begin(), program);
  qv::testing::SpawnOptions options;
  options.env = env;
  options.stdout_path = root / "stdout.txt";
  options.stderr_path = root / "stderr.txt";
  return qv::testing::ChildProcess::Spawn(args, options);
}

// Points the program's data, configuration and runtime folders into `root`
// and picks its host ("headless" or "gtk"); the rest of `env` is kept.
inline void UseScratchFolders(const std::filesystem::path& root, const std::string& host,
                              std::map<std::string, std::string>& env) {
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  env["LOCALAPPDATA"] = root.string();
  env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["QV_HOST"] = host;
}

struct PageAddress {
  std::string url;  // the main page with its token
  int port = 0;
  std::string token;
};

// Waits (real time, bounded) until the program printed its page address.
inline std::optional<PageAddress> WaitForPageAddress(const std::filesystem::path& stdout_path,
                                                     std::chrono::seconds bound = std::chrono::seconds(60)) {
  static const std::regex line(R"(Quorvane: (http://127\.0\.0\.1:(\d+)/\?mode=main&token=([0-9a-f]+)))");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string out = ReadFile(stdout_path);
    if (std::regex_search(out, m, line)) return PageAddress{m[1], std::stoi(m[2]), m[3]};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace qv::program_test
