// Desktop entry files (the freedesktop.org format) for start at sign-in and
// for the "quorvane" URL scheme, and the per-user default-handler list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::common::system::linux {

// An argument of an Exec key, quoted so that no character of it can change
// the command: inside double quotes '"', '`', '$' and '\' get a backslash,
// '%' is doubled, and the result is escaped as a string value ('\' doubled).
// Fails for text holding a control character, which an Exec key cannot carry.
Result<std::string> QuoteExecArgument(std::string_view arg);

// A value of string type: '\' doubled, a leading blank written "\s". Fails
// for text holding a control character.
Result<std::string> EscapeDesktopString(std::string_view value);

// The entry that starts `executable` with "--autostart" in its folder.
Result<std::string> AutostartEntry(const std::filesystem::path& executable);

// The entry that hands a "quorvane://" link to `executable` as one argument.
Result<std::string> URLSchemeEntry(const std::filesystem::path& executable);

// The text of a mimeapps.list with `mime_type` mapped to `desktop_id` in
// [Default Applications]; every other line is kept as it was.
std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mime_type,
                                  std::string_view desktop_id);

// Folders: the per-user configuration folder ($APPDATA when set, else an
// absolute $XDG_CONFIG_HOME, else $HOME/.config) and data folder (an absolute
// $XDG_DATA_HOME, else $HOME/.local/share).
Result<std::filesystem::path> ConfigHome();
Result<std::filesystem::path> DataHome();

inline constexpr char kAutostartFileName[] = "Quorvane.desktop";
inline constexpr char kURLSchemeDesktopId[] = "quorvane-url-handler.desktop";
inline constexpr char kURLSchemeMimeType[] = "x-scheme-handler/quorvane";

}  // namespace qv::common::system::linux
