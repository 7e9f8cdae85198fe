/*
 * Checks JSON text against size and depth limits, parses it with nlohmann::json and decodes single
 * values into C++ targets. A JsonFields holds a pointer to a parsed object, so the document has to
 * stay alive and unmodified while fields are read. A typed read goes from Find, which collects the
 * matching keys, through Place, which words the location, to a Decode function that checks kind
 * and range. Decoders write the target after the checks pass, so a failed decode leaves it as it
 * was.
 */
#include "base/json_read.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv {
namespace {

using Json = nlohmann::ordered_json;
using nlohmann::detail::value_t;

// The kind of a JSON value as decode errors name it.
const char* KindName(const Json& v) {
  switch (v.type()) {
    case value_t::string: return "string";
    case value_t::boolean: return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "number";
    case value_t::array: return "array";
    case value_t::object: return "object";
    default: return "null";
  }
}

std::unexpected<Error> KindError(const Json& v, std::string_view place, std::string_view go_type) {
  return Failf("json: cannot unmarshal {} into {} of type {}", KindName(v), place, go_type);
}

// A number that has the right kind but does not fit the target.
std::unexpected<Error> NumberError(const Json& v, std::string_view place,
                                   std::string_view go_type) {
  return Failf("json: cannot unmarshal number {} into {} of type {}", v.dump(), place, go_type);
}

// Folds A-Z alone and compares other bytes as they are, so a non-ASCII letter matches in one case
// only. Lengths must agree first, which also keeps b[i] within bounds.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The integer value of `v` within [lo, hi], or an error. Numbers with a
// fraction or exponent are parsed as floats and never count as integers.
Status DecodeInteger(const Json& v, std::string_view place, std::string_view go_type,
                     std::int64_t lo, std::uint64_t hi, std::int64_t& signed_out,
                     std::uint64_t& unsigned_out, bool& negative) {
  // The parser stores a negative integer as number_integer and a non-negative one as
  // number_unsigned, so the two branches split the range between them.
  if (v.type() == value_t::number_integer) {
    const auto n = v.get<std::int64_t>();
    // The n > 0 test comes before the cast because a negative n would wrap: -1 would become
    // 18446744073709551615 and look larger than hi. With lo at 0, as DecodeUint64 passes it, -1
    // fails on the first comparison.
    if (n < lo || (n > 0 && static_cast<std::uint64_t>(n) > hi)) return NumberError(v, place, go_type);
    signed_out = n;
    unsigned_out = static_cast<std::uint64_t>(n);
    negative = n < 0;
    return Ok();
  }
  if (v.type() == value_t::number_unsigned) {
    const auto n = v.get<std::uint64_t>();
    if (n > hi) return NumberError(v, place, go_type);
    // This wraps for n above the int64 maximum. DecodeInt64 and DecodeInt32 pass a hi that rules
    // such n out, and DecodeUint64 reads unsigned_out instead.
    signed_out = static_cast<std::int64_t>(n);
    unsigned_out = n;
    negative = false;
    return Ok();
  }
  // Integers too large for 64 bits also arrive as floats from the parser, so 18446744073709551616
  // is refused here along with 1.0 and 1e3.
  if (v.type() == value_t::number_float) return NumberError(v, place, go_type);
  return KindError(v, place, go_type);
}

}  // namespace

bool JsonKeyMatches(std::string_view key, std::string_view field) { return EqualFoldAscii(key, field); }

// One pass with a counter and no recursion, so stack use does not grow with the nesting. Brackets
// are counted without checking that they pair up by kind.
Status CheckJsonLimits(std::string_view text, const JsonLimits& limits, bool first_value_only) {
  if (text.size() > limits.max_bytes) {
    return Failf("json: {} bytes is more than the limit of {}", text.size(), limits.max_bytes);
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string. A backslash as
        // the last byte moves i past the end and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // The opener is counted before the comparison, so with max_depth 3 the text [[[ passes and
        // a fourth bracket fails.
        if (++depth > limits.max_depth) {
          return Failf("json: nesting deeper than {} levels", limits.max_depth);
        }
        break;
      // With first_value_only, a closer that brings the depth from 1 to 0 ends the scan. A
      // top-level number or string does not, so after one of those the scan runs on to the next
      // array or object.
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report.
        if (depth > 0 && --depth == 0 && first_value_only) return Ok();
        break;
      default: break;
    }
  }
  return Ok();
}

namespace {

template <typename J>
Result<J> ParseLimited(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckJsonLimits(text, limits); !st) return Fail(st.error());
  try {
    return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const typename J::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Failf("json: {}", what);
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return ParseLimited<Json>(text, limits);
}

Result<nlohmann::json> ParseJsonUnordered(std::string_view text, const JsonLimits& limits) {
  return ParseLimited<nlohmann::json>(text, limits);
}

Status DecodeString(const Json& value, std::string_view place, std::string& target,
                    std::string_view go_type) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return KindError(value, place, go_type);
  target = value.get<std::string>();
  return Ok();
}

Status DecodeBool(const Json& value, std::string_view place, bool& target,
                  std::string_view go_type) {
  if (value.is_null()) return Ok();
  if (!value.is_boolean()) return KindError(value, place, go_type);
  target = value.get<bool>();
  return Ok();
}

Status DecodeInt64(const Json& value, std::string_view place, std::int64_t& target,
                   std::string_view go_type) {
  if (value.is_null()) return Ok();
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool neg = false;
  auto st = DecodeInteger(value, place, go_type, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), s, u, neg);
  if (!st) return st;
  target = s;
  return Ok();
}

Status DecodeInt32(const Json& value, std::string_view place, std::int32_t& target,
                   std::string_view go_type) {
  if (value.is_null()) return Ok();
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool neg = false;
  auto st = DecodeInteger(value, place, go_type, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max(), s, u, neg);
  if (!st) return st;
  target = static_cast<std::int32_t>(s);
  return Ok();
}

Status DecodeUint64(const Json& value, std::string_view place, std::uint64_t& target,
                    std::string_view go_type) {
  if (value.is_null()) return Ok();
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool neg = false;
  auto st = DecodeInteger(value, place, go_type, 0, std::numeric_limits<std::uint64_t>::max(), s,
                          u, neg);
  if (!st) return st;
  target = u;
  return Ok();
}

Status DecodeFloat64(const Json& value, std::string_view place, double& target,
                     std::string_view go_type) {
  if (value.is_null()) return Ok();
  if (!value.is_number()) return KindError(value, place, go_type);
  // Integers are accepted too, and those beyond 2^53 round to a nearby double: 9007199254740993
  // becomes 9007199254740992.
  const double d = value.get<double>();
  if (!std::isfinite(d)) return NumberError(value, place, go_type);
  target = d;
  return Ok();
}

Status DecodeFloat32(const Json& value, std::string_view place, float& target,
                     std::string_view go_type) {
  if (value.is_null()) return Ok();
  if (!value.is_number()) return KindError(value, place, go_type);
  const double d = value.get<double>();
  // Values from FLT_MAX up to half a unit above it round down to FLT_MAX;
  // from there on they round to infinity, which does not fit.
  constexpr double kOverflow = 0x1p128 - 0x1p103;
  // FLT_MAX is 2^128 - 2^104 and floats there are 2^104 apart, so the midpoint is 2^128 - 2^103,
  // about 3.40282357e38. The comparison includes the midpoint because round-to-even sends that tie
  // up to infinity. 3.5e38 fails here.
  if (!std::isfinite(d) || std::fabs(d) >= kOverflow) return NumberError(value, place, go_type);
  // Rounds by hand, since C++ does not pin down the cast of a double beyond FLT_MAX. 3.4028235e38
  // lies slightly above FLT_MAX and takes this branch, with the sign kept.
  if (std::fabs(d) > std::numeric_limits<float>::max()) {
    target = d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return Ok();
  }
  target = static_cast<float>(d);
  return Ok();
}

Result<JsonFields> JsonFields::Open(const Json& value, std::string_view record) {
  if (!value.is_object() && !value.is_null()) {
    return KindError(value, "Go value", record);
  }
  return JsonFields(&value, std::string(record), "");
}

// The record name is replaced while the path grows. Opening an element of devices from the root as
// Device gives the path "devices.", so its id is reported as Device.devices.id; the element's
// index does not appear.
Result<JsonFields> JsonFields::Nested(const Json& value, std::string_view key,
                                      std::string_view go_type) const {
  if (!value.is_object() && !value.is_null()) return KindError(value, Place(key), go_type);
  return JsonFields(&value, std::string(go_type), path_ + std::string(key) + ".");
}

// The pointers lead into the document, so they hold while it is neither changed nor destroyed.
// Each call walks the object's keys once, and null gives an empty list.
std::vector<const Json*> JsonFields::Find(std::string_view key) const {
  std::vector<const Json*> found;
  if (!value_->is_object()) return found;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) found.push_back(&it.value());
  }
  return found;
}

std::string JsonFields::Place(std::string_view key) const {
  return fmt::format("Go struct field {}.{}{}", record_, path_, key);
}

namespace {

// Shared body of the typed reads. Matches are decoded in turn into the same target and the first
// failure stops the loop, with earlier matches already applied: for {"V":1,"v":"x"} an integer
// read of v leaves 1 in the target and returns the error.
template <typename T, typename Decode>
Status ReadEach(const JsonFields& fields, std::string_view key, T& target, Decode decode) {
  const auto found = fields.Find(key);
  if (found.empty()) return Ok();
  const std::string place = fields.Place(key);
  for (const Json* v : found) {
    if (auto st = decode(*v, place, target); !st) return st;
  }
  return Ok();
}

}  // namespace

Status JsonFields::ReadString(std::string_view key, std::string& target) const {
  return ReadEach(*this, key, target, [](const Json& v, std::string_view p, std::string& t) {
    return DecodeString(v, p, t);
  });
}

Status JsonFields::ReadBool(std::string_view key, bool& target) const {
  return ReadEach(*this, key, target,
                  [](const Json& v, std::string_view p, bool& t) { return DecodeBool(v, p, t); });
}

Status JsonFields::ReadInt64(std::string_view key, std::int64_t& target,
                             std::string_view go_type) const {
  return ReadEach(*this, key, target, [go_type](const Json& v, std::string_view p, std::int64_t& t) {
    return DecodeInt64(v, p, t, go_type);
  });
}

Status JsonFields::ReadInt32(std::string_view key, std::int32_t& target,
                             std::string_view go_type) const {
  return ReadEach(*this, key, target, [go_type](const Json& v, std::string_view p, std::int32_t& t) {
    return DecodeInt32(v, p, t, go_type);
  });
}

Status JsonFields::ReadUint64(std::string_view key, std::uint64_t& target,
                              std::string_view go_type) const {
  return ReadEach(*this, key, target,
                  [go_type](const Json& v, std::string_view p, std::uint64_t& t) {
                    return DecodeUint64(v, p, t, go_type);
                  });
}

Status JsonFields::ReadFloat32(std::string_view key, float& target) const {
  return ReadEach(*this, key, target,
                  [](const Json& v, std::string_view p, float& t) { return DecodeFloat32(v, p, t); });
}

Status JsonFields::ReadFloat64(std::string_view key, double& target) const {
  return ReadEach(*this, key, target, [](const Json& v, std::string_view p, double& t) {
    return DecodeFloat64(v, p, t);
  });
}

Status JsonFields::ReadRaw(std::string_view key, Json& target) const {
  const auto found = Find(key);
  if (!found.empty()) target = *found.back();
  return Ok();
}

Status JsonFields::ReadObject(std::string_view key, std::string_view go_type,
                              const std::function<Status(const JsonFields&)>& fn) const {
  for (const Json* v : Find(key)) {
    if (v->is_null()) continue;
    // nested lives for one turn of the loop, so fn must not keep a reference to it.
    auto nested = Nested(*v, key, go_type);
    if (!nested) return Fail(nested.error());
    if (auto st = fn(*nested); !st) return st;
  }
  return Ok();
}

Status JsonFields::ReadArray(std::string_view key, std::string_view go_type,
                             const std::function<Status(const Json&)>& fn) const {
  for (const Json* v : Find(key)) {
    // Kinds are checked as the loop reaches them, so with {"tags":[1],"TAGS":5} fn has already run
    // on the first value when the second fails.
    if (!v->is_array() && !v->is_null()) return KindError(*v, Place(key), go_type);
    if (auto st = fn(*v); !st) return st;
  }
  return Ok();
}

}  // namespace qv
