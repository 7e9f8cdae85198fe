/*
 * Sorts an address by its leading text alone, without a full parse: the origin test runs first,
 * and only addresses that fail it are judged by scheme.
 */
#include "app/host/navigation.h"

#include "base/format.h"

namespace qv::app::host {
namespace {

// The scheme, lower-cased; empty when the text has none.
std::string SchemeOf(std::string_view uri) {
  const auto colon = uri.find(':');
  // A relative address such as "page.html" has no scheme, so it ends in kRefuse.
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return ToLowerAscii(uri.substr(0, colon));
}

bool HasOrigin(std::string_view uri, std::string_view origin) {
  // An empty origin must match nothing: as a prefix of every address it would let "/x" through.
  if (origin.empty() || uri.size() < origin.size()) return false;
  if (ToLowerAscii(uri.substr(0, origin.size())) != ToLowerAscii(origin)) return false;
  // The authority ends right there: a path, query, fragment or nothing.
  if (uri.size() == origin.size()) return true;
  // In range, since uri is longer than origin here.
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool IsOwnPage(std::string_view uri, std::string_view page_origin, std::string_view dev_origin) {
  return HasOrigin(uri, page_origin) || HasOrigin(uri, dev_origin);
}

Navigation DecideNavigation(std::string_view uri, std::string_view page_origin, std::string_view dev_origin) {
  // Must come before the scheme test, or pages of an http dev origin would open in the browser.
  if (IsOwnPage(uri, page_origin, dev_origin)) return Navigation::kAllow;
  const std::string scheme = SchemeOf(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::kOpenInBrowser;
  return Navigation::kRefuse;
}

}  // namespace qv::app::host
