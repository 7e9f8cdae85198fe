// Byte-exact JSON output for the files and messages the system writes.
//
// The text is what an indenting marshaller with a two-space indent gives:
//
//   {
//     "name": "mic \u003c1\u003e",
//     "gain": 0.5,
//     "tags": [],
//     "list": [
//       1,
//       2
//     ]
//   }
//
// Keys come in the order they are written; ": " follows each key; an empty
// object or array stays on one line ("{}", "[]"). Strings escape \" \\ \b \f
// \n \r \t, other control characters as \u00xx, '<' '>' '&' as \u003c \u003e
// \u0026, U+2028/U+2029 as \u2028 \u2029, and each byte of invalid UTF-8 as
// \ufffd. Floats use the shortest digits that read back to the same float32
// or float64, in plain notation unless the magnitude is below 1e-6 or at
// least 1e21 ("1e-7", "3.4028235e+38"). NaN and infinities are not JSON:
// writing one makes Finish fail with "json: unsupported value: NaN".
//
// Calls chain; the first misuse or unsupported value is kept and returned by
// Finish, later calls are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

struct JsonWriterOptions {
  // End the text with a line feed (as a streaming encoder does).
  bool trailing_newline = false;
  // No white space at all: no line breaks or indentation, ":" after keys
  // (the compact form of request bodies).
  bool compact = false;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {});

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; the value follows with any value call.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Float32(float value);
  JsonWriter& Float64(double value);
  // An already built value, laid out at the current depth like any other.
  // Keys keep the value's own order (insertion order for ordered_json, sorted
  // for json); strings are escaped as above; integers print as they are and
  // floats as the JSON library prints them ("1.0", "0.1", "1e+21"), which keeps
  // the text of a value read from a file.
  JsonWriter& RawValue(const nlohmann::json& value);
  JsonWriter& RawValue(const nlohmann::ordered_json& value);

  // Key plus value; with omit_empty the member is left out when the value is
  // empty ("", false, 0, 0.0).
  JsonWriter& StringField(std::string_view key, std::string_view value, bool omit_empty = false);
  JsonWriter& BoolField(std::string_view key, bool value, bool omit_empty = false);
  JsonWriter& IntField(std::string_view key, std::int64_t value, bool omit_empty = false);
  JsonWriter& UintField(std::string_view key, std::uint64_t value, bool omit_empty = false);
  JsonWriter& Float32Field(std::string_view key, float value, bool omit_empty = false);
  JsonWriter& Float64Field(std::string_view key, double value, bool omit_empty = false);
  // With omit_empty, left out when null or an empty object, array or string.
  JsonWriter& RawField(std::string_view key, const nlohmann::ordered_json& value,
                       bool omit_empty = false);

  // The text, or the first error. Fails when no value or an unclosed object
  // or array was written.
  Result<std::string> Finish() const;

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;
    bool have_key = false;
  };

  bool BeforeValue();
  void AfterValue();
  void Newline();
  void SetError(std::string message);
  template <typename J>
  void WriteRaw(const J& value);

  JsonWriterOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool root_done_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace qv
