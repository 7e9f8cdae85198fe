// URL parsing, resolution and escaping for the request builders.
#include <algorithm>
#include <cctype>

#include <arpa/inet.h>

#include "rest/runtime.h"

namespace qv::rest {
namespace {

// Indexed by a value from 0 to 15, one half of a byte; upper case is the form RFC 3986 recommends
// for escapes.
constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, so the answer does not depend on the locale and bytes above 0x7F, negative
// where char is signed, are simply not letters.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Used by both escapers and by the host check, so a character added here changes all three.
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::unexpected<Error> ParseError(std::string_view text, std::string_view reason) {
  return Fail(fmt::format("parse \"{}\": {}", text, reason));
}

// Host characters: unreserved, sub-delims, ":" for the port, "[" "]" for IPv6
// literals and "%" for escapes.
bool ValidHostChar(char c) {
  return IsUnreserved(c) || std::string_view("!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // For /x/../y/./api, "/x" is copied to out and removed again by "/../", then "/y" and "/api"
  // follow, which gives /y/api.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go; the slash left over starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Takes the last segment back out together with its slash. When out is empty nothing is
      // removed, so ".." cannot climb above the root: /../a gives /a.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash. At least one
      // character is taken each time, so the loop ends.
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

// Cuts the text apart in a fixed order: fragment, scheme, query, authority, path. The parts stay
// as written, without unescaping, apart from the scheme, which is lowered.
Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because a "?", ":" or "/" behind the "#" belongs to it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Any other character, such as a slash or a leading digit, ends the search with no scheme set.
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The flag keeps a bare "?" apart from no query at all, so String() can write it back.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash after it the rest is opaque, and this is no error: localhost:80
  // parses as scheme localhost with opaque text 80, without a host.
  if (!u.Scheme.empty() && !rest.starts_with("/")) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    // A relative reference whose first segment holds a colon would read as a
    // scheme.
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos && !rest.starts_with("//")) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.HasAuthority = true;
    // The last "@" separates the host, so in u:p@x@h the user info is u:p@x and the host is h.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUserInfo = true;
      u.UserInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    for (char c : authority) {
      if (!ValidHostChar(c)) {
        return ParseError(text, fmt::format("invalid character \"{}\" in host name", c));
      }
    }
    // The port after the last colon outside brackets is digits only.
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside brackets belongs to an IPv6 address: [::1] has no port, [::1]:80 has one. An
    // empty port, as in "h:", passes.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      const auto port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), IsDigit)) {
        return ParseError(text, fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
      }
    }
    u.Host = std::string(authority);
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority) {
      out += "//";
      if (HasUserInfo) out += UserInfo + "@";
      out += Host;
    }
    // Keeps a path without a leading slash from running into the host.
    if (HasAuthority && !Path.empty() && Path.front() != '/') out += "/";
    out += Path;
  }
  if (HasQuery) out += "?" + Query;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

// Drops the port and the brackets: h:80 gives h, and [::1]:80 gives ::1. The colon search must not
// see a bracketed address, which is full of colons.
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

// Scheme, user info and host come from the base; from ref just the path and query are used, so ref
// is expected to be relative.
URL ResolveReference(const URL& base, const URL& ref) {
  URL out = base;
  out.HasQuery = ref.HasQuery;
  out.Query = ref.Query;
  out.HasFragment = false;
  out.Fragment.clear();
  std::string merged;
  if (ref.Path.starts_with("/")) {
    merged = ref.Path;
  } else if (base.HasAuthority && base.Path.empty()) {
    merged = "/" + ref.Path;
  } else {
    // An opaque base has no path to build on and counts as empty.
    const std::string& base_path = base.Opaque.empty() ? base.Path : std::string();
    const auto slash = base_path.rfind('/');
    // Keeps the base path up to its last slash: /gw/ with ./api gives /gw/./api, while /gw gives
    // /./api. The dot segments are removed afterwards.
    merged = (slash == std::string::npos ? std::string() : base_path.substr(0, slash + 1)) + ref.Path;
  }
  out.Opaque.clear();
  out.Path = RemoveDotSegments(merged);
  // Without this slash, the written URL would read back as opaque text after the scheme.
  if (!out.HasAuthority && !out.Scheme.empty() && !out.Path.starts_with("/")) out.Path = "/" + out.Path;
  return out;
}

// Works byte by byte. "%" is escaped too, so a value that already looks escaped arrives literally:
// %2F becomes %252F.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(c);
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15: 0xC3 gives C and 3.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// Form encoding: a space becomes "+", so a real "+" has to become %2B, which the path escaper
// leaves alone.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) {
    // Not a URL we can take apart: keep only what comes before any query.
    std::string_view s = url.substr(0, url.find_first_of("?#"));
    const auto at = s.find('@');
    const auto scheme_end = s.find("://");
    if (at != std::string_view::npos && scheme_end != std::string_view::npos && at > scheme_end) {
      return std::string(s.substr(0, scheme_end + 3)) + std::string(s.substr(at + 1));
    }
    return std::string(s);
  }
  parsed->HasUserInfo = false;
  parsed->UserInfo.clear();
  parsed->HasQuery = false;
  parsed->Query.clear();
  parsed->HasFragment = false;
  parsed->Fragment.clear();
  return parsed->String();
}

// Expects the name without brackets or port, as Hostname() gives it. No name is looked up; the
// text alone decides.
bool IsLoopbackHost(std::string_view hostname) {
  std::string h(hostname);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop6);
  }
  return false;
}

// Sorts a copy, so the stored order stays. The sort is stable, which keeps repeated names in the
// order they were added.
std::string QueryValues::Encode() const {
  auto pairs = pairs_;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

Result<HttpRequest> BuildRequest(std::string_view method, std::string_view server,
                                 std::string_view path_format, std::vector<PathArg> path_args,
                                 std::optional<QueryValues> query, std::optional<BodyPart> body) {
  std::vector<std::string> escaped;
  for (const auto& arg : path_args) {
    // An empty, "." or ".." segment would change which path the request names.
    if (arg.text && (arg.value.empty() || arg.value == "." || arg.value == "..")) {
      return Failf("invalid path parameter {}: \"{}\" is not a path segment", arg.name, arg.value);
    }
    escaped.push_back(EscapePathSegment(arg.value));
  }
  auto base = ParseURL(server);
  if (!base) return Fail(base.error());
  std::string path;
  std::size_t next = 0;
  for (std::size_t i = 0; i < path_format.size(); ++i) {
    // Scans the format once and never looks at inserted values again. A "%s" with no argument left
    // is copied as it stands.
    if (path_format[i] == '%' && i + 1 < path_format.size() && path_format[i + 1] == 's' &&
        next < escaped.size()) {
      path += escaped[next++];
      ++i;
    } else {
      path.push_back(path_format[i]);
    }
  }
  // The leading dot makes /api/... a relative ./api/..., so it lands below the server's path
  // instead of replacing it.
  auto ref = ParseURL("." + path);
  if (!ref) return Fail(ref.error());
  URL url = ResolveReference(*base, *ref);
  url.HasQuery = false;
  url.Query.clear();
  // A query that encodes to nothing leaves the URL without a "?".
  if (query) {
    std::string encoded = query->Encode();
    if (!encoded.empty()) {
      url.HasQuery = true;
      url.Query = std::move(encoded);
    }
  }
  HttpRequest req;
  req.Method = std::string(method);
  req.URL = url.String();
  if (body) {
    req.Headers.Add("Content-Type", std::move(body->content_type));
    req.Body = std::move(body->bytes);
  }
  return req;
}

}  // namespace qv::rest
