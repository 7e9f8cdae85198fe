// What the tests that start the real program share: reading its files, a
// scratch environment of its own, and the page address it prints.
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/host/headless/test_client.h"
#include "app/host/host.h"

namespace qv::program_test {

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
