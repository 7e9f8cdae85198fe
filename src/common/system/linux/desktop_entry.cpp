/*
 * Builds the text of desktop entries and edits the default-handler list purely as strings; writing
 * the results to disk is left to the caller. Both entry builders escape the program path first and
 * return the error before formatting, so a bad path never yields a partial entry. The two folder
 * functions read the environment on each call and create nothing.
 */
#include "common/system/linux/desktop_entry.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace qv::common::system::linux {
namespace {

namespace fs = std::filesystem;

// The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
// char and pass for control characters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// An empty variable counts as unset. The pointer leads into the environment, so use or copy it
// before the variable changes.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Stripping '\r' lets section names and keys match in a list with CRLF line ends.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::string> QuoteExecArgument(std::string_view arg) {
  if (HasControl(arg)) return Failf("{:?} holds a control character", std::string(arg));
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // The string-value escape comes on top of the quoting.
  std::string escaped;
  // The order matters: this pass must also double the backslashes the quoting added. So a$b
  // becomes "a\$b" and then "a\\$b", and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Result<std::string> EscapeDesktopString(std::string_view value) {
  if (HasControl(value)) return Failf("{:?} holds a control character", std::string(value));
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') out += "\\\\";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

Result<std::string> AutostartEntry(const fs::path& executable) {
  auto exec = QuoteExecArgument(executable.string());
  if (!exec) return WrapFail("failed to convert target path", exec.error());
  // Path is a plain string value, not a command, so it gets no quotes; they would count as part of
  // the folder name.
  auto dir = EscapeDesktopString(executable.parent_path().string());
  if (!dir) return WrapFail("failed to convert working directory", dir.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane\n"
      "Exec={} --autostart\n"
      "Path={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec, *dir);
}

Result<std::string> URLSchemeEntry(const fs::path& executable) {
  auto exec = QuoteExecArgument(executable.string());
  if (!exec) return WrapFail("failed to convert target path", exec.error());
  // The %u stands outside the quoted path and is not doubled, so the launcher replaces it with the
  // link.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane\n"
      "Comment=URL:Quorvane Protocol\n"
      "Exec={} %u\n"
      "MimeType={};\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      *exec, kURLSchemeMimeType);
}

std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mime_type,
                                  std::string_view desktop_id) {
  const std::string section = "[Default Applications]";
  const std::string entry = fmt::format("{}={}", mime_type, desktop_id);
  std::vector<std::string> lines;
  {
    std::istringstream in{std::string(mimeapps)};
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  std::vector<std::string> out;
  bool in_section = false, found_section = false, written = false;
  for (const auto& line : lines) {
    std::string t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      // The section ends here without the key, so the entry goes in behind its last non-blank
      // line. With out holding header, "a=b" and "", insert_at drops from 3 to 2.
      if (in_section && !written) {
        // Keep blank lines that separated the section from the next one.
        size_t insert_at = out.size();
        while (insert_at > 0 && Trim(out[insert_at - 1]).empty()) --insert_at;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
        written = true;
      }
      in_section = (t == section);
      if (in_section) found_section = true;
      out.push_back(line);
      continue;
    }
    if (in_section) {
      auto eq = t.find('=');
      // Keys are compared trimmed, so "key = old" matches too. The first match is replaced in
      // place and later ones are dropped, which leaves one entry and makes a second run change
      // nothing.
      if (eq != std::string::npos && Trim(t.substr(0, eq)) == mime_type) {
        if (!written) out.push_back(entry);  // replaces the old value
        written = true;
        continue;
      }
    }
    out.push_back(line);
  }
  // The same insertion for a section that runs to the end of the text, where no later header
  // triggers it.
  if (in_section && !written) {
    size_t insert_at = out.size();
    while (insert_at > 0 && Trim(out[insert_at - 1]).empty()) --insert_at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
    written = true;
  }
  if (!found_section) {
    // One blank line sets the new section apart, unless the text is empty or already ends in one.
    if (!out.empty() && !Trim(out.back()).empty()) out.emplace_back();
    out.push_back(section);
    out.push_back(entry);
  }
  std::string text;
  // The last line gets a line feed even if the input had none.
  for (const auto& l : out) text += l + "\n";
  return text;
}

Result<fs::path> ConfigHome() {
  if (const char* appdata = NonEmptyEnv("APPDATA")) return fs::path(appdata);
  // A relative XDG_CONFIG_HOME is skipped and the search goes on with HOME.
  if (const char* xdg = NonEmptyEnv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = NonEmptyEnv("HOME")) return fs::path(home) / ".config";
  return Fail("neither APPDATA, XDG_CONFIG_HOME nor HOME is set");
}

Result<fs::path> DataHome() {
  if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = NonEmptyEnv("HOME")) return fs::path(home) / ".local" / "share";
  return Fail("neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace qv::common::system::linux
