// Test helpers for the settings tests: a private data folder and settings
// file per test, and a capture of the process logger.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::common::testutil {

// Points the environment of the whole process at a fresh folder, so two of these alive at once
// would disturb each other. Tests may set CONFIG_FILE themselves; the destructor clears it for the
// next one.
class SettingsEnv {
 public:
  SettingsEnv() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-settings-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::unsetenv("CONFIG_FILE");
  }
  ~SettingsEnv() {
    ::unsetenv("CONFIG_FILE");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Has to match the folder that GetLocalDataFolder builds under LOCALAPPDATA.
  std::filesystem::path DataFolder() const { return root_ / "Quorvane"; }
  std::filesystem::path SettingsFile() const { return DataFolder() / "settings.json"; }

  static std::string Read(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

class LogCapture : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // A line shorter than 20 characters would make substr throw.
    lines_.emplace_back(line.substr(20));  // without the date and time
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view line) {
    int n = 0;
    // Stored lines keep their newline, so one is added before comparing. Lines takes the mutex;
    // holding it here as well would deadlock.
    for (const auto& l : Lines()) n += l == std::string(line) + "\n";
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::common::testutil
