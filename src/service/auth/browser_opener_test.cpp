/*
 * Runs the opener against a throwaway desktop setup in a temporary directory, where a shell script
 * is registered as the handler for http and https. The XDG variables are redirected before the
 * first call, then one refused and one accepted address are tried. The file the script writes
 * shows what the handler received.
 */
#include "service/auth/browser_opener.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qv::service::auth {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The desktop's default browser, as the desktop chooses it: a private XDG
// setup whose default handler for https is a script that notes its argument.
TEST(BrowserOpenerTest, HandsWebAddressesToTheDefaultHandlerAndRefusesOthers) {
  // mkdtemp replaces the six X characters in place, so the path is taken from tmpl only after the
  // call.
  std::string tmpl = (fs::temp_directory_path() / "qv-browser-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  fs::path noted = root / "opened.txt";
  fs::path script = root / "fake-browser";
  // The script writes under another name and renames the result, so once opened.txt exists it is
  // complete and one read is enough.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << (root / "opened.tmp").string() << " && mv "
                        << (root / "opened.tmp").string() << " " << noted.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
         "x-scheme-handler/http=fake-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  // No desktop session: nothing may reach (or start) a real session bus.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);

  auto refused = OpenInDefaultBrowser("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refusing to open an address that is not http or https");

  // The upper-case scheme exercises the lower-casing in the check, and the percent escapes must
  // arrive unchanged.
  const std::string url = "HTTPS://app.example.com/app/recorder-auth?callback=quorvane%3A%2F%2Fcallback";
  auto st = OpenInDefaultBrowser(url);
  ASSERT_TRUE(st) << st.error().Message();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The launch returns before the script has run, hence the polling. After 20 seconds without a
  // file, ReadFile yields an empty string and the comparison fails.
  while (!fs::exists(noted) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(noted), url);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::service::auth
