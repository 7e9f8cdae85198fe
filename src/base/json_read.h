// Strict decoding of JSON files over a record of defaults.
//
// A record's fields are read one by one from a parsed object. A field's key is
// matched exactly, else without regard to ASCII case; when several input keys
// match, each is applied in input order, so the last one wins (a later null
// leaves the earlier value in place). An absent key leaves the target as it
// was, and so does null for a string, bool or number. A value of the wrong
// kind fails, as does an integer target given a number with a fraction or
// exponent ("1.0", "1e3") or one outside the target's range. Errors read
//   json: cannot unmarshal string into Go struct field Settings.rate of type int64
//   json: cannot unmarshal number 1.5 into Go struct field Settings.rate of type int64
// naming the record type and the field's key as the caller gave them.
//
//   auto doc = qv::ParseJson(text);                       // rejects trailing garbage
//   auto fields = qv::JsonFields::Open(*doc, "Settings");
//   if (auto st = fields->ReadString("deviceId", s.device_id); !st) return st;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

// Bounds for JSON from outside the program. Nesting beyond `max_depth`
// arrays and objects, or more than `max_bytes` of text, is refused with an
// error before anything is parsed, so no input can exhaust the stack or
// memory of the recursive steps that follow a parse (copy, dump, decode).
inline constexpr std::size_t kJsonMaxDepth = 256;
inline constexpr std::size_t kJsonMaxBytes = 16u << 20;
struct JsonLimits {
  std::size_t max_depth = kJsonMaxDepth;
  std::size_t max_bytes = kJsonMaxBytes;
};

// Checks `text` against the limits without parsing it: "json: nesting
// deeper than 256 levels", "json: 20000000 bytes is more than the limit of
// 16777216". With `first_value_only`, the scan ends where the first
// top-level array or object closes.
Status CheckJsonLimits(std::string_view text, const JsonLimits& limits = {},
                       bool first_value_only = false);

// Parses one JSON value; anything but white space after it is an error, as is
// empty input or input beyond the limits. Object keys keep their input order.
Result<nlohmann::ordered_json> ParseJson(std::string_view text, const JsonLimits& limits = {});
// The same into the unordered form.
Result<nlohmann::json> ParseJsonUnordered(std::string_view text, const JsonLimits& limits = {});

// Whether an input object's key reads into the field `field`: equal, or
// equal without regard to ASCII case (the match JsonFields uses).
bool JsonKeyMatches(std::string_view key, std::string_view field);

// Single-value decoders. `place` is the error text's "into ..." part, such as
// "Go struct field Settings.rate" or "Go value"; `go_type` names the target
// type in errors. Null leaves the target unchanged.
Status DecodeString(const nlohmann::ordered_json& value, std::string_view place,
                    std::string& target, std::string_view go_type = "string");
Status DecodeBool(const nlohmann::ordered_json& value, std::string_view place, bool& target,
                  std::string_view go_type = "bool");
Status DecodeInt64(const nlohmann::ordered_json& value, std::string_view place,
                   std::int64_t& target, std::string_view go_type = "int64");
Status DecodeInt32(const nlohmann::ordered_json& value, std::string_view place,
                   std::int32_t& target, std::string_view go_type = "int32");
Status DecodeUint64(const nlohmann::ordered_json& value, std::string_view place,
                    std::uint64_t& target, std::string_view go_type = "uint64");
// Any number that fits a float32 (after rounding to the nearest float32).
Status DecodeFloat32(const nlohmann::ordered_json& value, std::string_view place, float& target,
                     std::string_view go_type = "float32");
Status DecodeFloat64(const nlohmann::ordered_json& value, std::string_view place, double& target,
                     std::string_view go_type = "float64");

// The fields of one JSON object, read into a record named `record` in errors.
class JsonFields {
 public:
  // `value` must be an object or null (null reads as no fields); otherwise
  // "json: cannot unmarshal array into Go value of type <record>". The value
  // must outlive the JsonFields.
  static Result<JsonFields> Open(const nlohmann::ordered_json& value, std::string_view record);

  // The object (null when opened over null).
  const nlohmann::ordered_json& Value() const { return *value_; }

  // The values whose key matches `key` (exactly or ignoring ASCII case), in
  // input order.
  std::vector<const nlohmann::ordered_json*> Find(std::string_view key) const;

  // "Go struct field <record>.<path><key>", the place used in errors.
  std::string Place(std::string_view key) const;

  Status ReadString(std::string_view key, std::string& target) const;
  Status ReadBool(std::string_view key, bool& target) const;
  Status ReadInt64(std::string_view key, std::int64_t& target,
                   std::string_view go_type = "int64") const;
  Status ReadInt32(std::string_view key, std::int32_t& target,
                   std::string_view go_type = "int32") const;
  Status ReadUint64(std::string_view key, std::uint64_t& target,
                    std::string_view go_type = "uint64") const;
  Status ReadFloat32(std::string_view key, float& target) const;
  Status ReadFloat64(std::string_view key, double& target) const;

  // Keeps the value as it is, null included (the last match wins).
  Status ReadRaw(std::string_view key, nlohmann::ordered_json& target) const;

  // Calls `fn` with the fields of each matching object, in input order, so
  // a nested record is decoded over its current values (several matches
  // merge). Null is skipped; any other kind fails naming `go_type`.
  Status ReadObject(std::string_view key, std::string_view go_type,
                    const std::function<Status(const JsonFields&)>& fn) const;

  // Calls `fn` with each matching array or null, in input order (null stands
  // for "no list": callers usually clear theirs). Any other kind fails naming
  // `go_type` (such as "[]string"). `fn` may decode the elements with the
  // Decode functions and Place(key), or open object elements with Nested.
  Status ReadArray(std::string_view key, std::string_view go_type,
                   const std::function<Status(const nlohmann::ordered_json&)>& fn) const;

  // Opens `value`, found under `key` (directly or as an array element), as a
  // nested record of type `go_type`.
  Result<JsonFields> Nested(const nlohmann::ordered_json& value, std::string_view key,
                            std::string_view go_type) const;

 private:
  JsonFields(const nlohmann::ordered_json* value, std::string record, std::string path)
      : value_(value), record_(std::move(record)), path_(std::move(path)) {}

  const nlohmann::ordered_json* value_;
  std::string record_;
  std::string path_;  // keys of the enclosing fields, each followed by '.'
};

}  // namespace qv
