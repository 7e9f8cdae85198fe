/*
 * Checks an address's scheme, passes an accepted address to GIO, and turns a GIO failure into a
 * Status that carries GIO's message.
 */
#include "service/auth/browser_opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

namespace qv::service::auth {

namespace {

bool IsWebAddress(const std::string& url) {
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

Status OpenInDefaultBrowser(const std::string& url) {
  // The address comes from the settings file; only a web page may open.
  if (!IsWebAddress(url)) return Fail("refusing to open an address that is not http or https");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // Copied first, because g_clear_error frees the message.
    std::string reason = error && error->message ? error->message : "no browser could be started";
    g_clear_error(&error);
    return Fail(reason);
  }
  return Ok();
}

}  // namespace qv::service::auth
