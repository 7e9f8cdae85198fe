/*
 * Builds JSON text in one string while a stack of frames, one for each open object or array,
 * tracks commas, pending keys and indentation. Writing a value goes through BeforeValue, which
 * checks that a value may come here, then appends the text, then calls AfterValue, which marks the
 * key as used or the root as done. Inside an object, Key has to come before each value, and Begin
 * calls need matching End calls. The first error is kept and turns later calls into no-ops, and
 * Finish returns either that error or the text.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (bad lead byte, bad continuation, overlong form,
// surrogate, above U+10FFFF or cut short).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // lo and hi bound the second byte alone, where the special cases can be recognised; later bytes
  // take the full 80 to BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return need;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += "\\u202";
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Shortest round-trip text of a float32 (T = float) or float64 (T = double).
// The shortest digits come from std::to_chars in scientific form; the plain
// form is laid out from them here, since std::to_chars' own fixed form prints
// every digit of large values (1e20f as "100000002004087734272").
template <typename T>
void AppendFloat(std::string& out, T v) {
  const T abs = std::fabs(v);
  bool exp = false;
  // Zero is below the small threshold but stays in plain form, so 0 prints as 0 and -0.0 as -0.
  if (abs != 0) {
    if constexpr (sizeof(T) == 4) {
      // Compared in float, as the float nearest 1e-6 is slightly below the double 1e-6 and would
      // otherwise switch to exponent form.
      exp = abs < 1e-6f || abs >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as v. It writes no
  // terminating zero, so the length comes from res.ptr.
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"; positive exponents keep two digits ("1e+21").
    const std::size_t n = sci.size();
    // The zero is dropped from two-digit negative exponents alone: 1e-10 has no zero at that spot,
    // and in 1e-100 the e is not four from the end.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // "-d.ddde±xx": digits and decimal exponent.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Worked through: 1234.5 arrives as 1.2345e+03, giving digits 12345, exponent 3 and point 4,
  // hence 1234.5. 0.00015 arrives as 1.5e-04, giving digits 15 and point -3, so three zeros follow
  // the decimal point before 15.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int nd = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0";
  } else {
    for (int i = 0; i < point; ++i) out.push_back(i < nd ? digits[i] : '0');
  }
  if (nd > point) {
    out.push_back('.');
    for (int i = point; i < nd; ++i) out.push_back(i < 0 ? '0' : digits[i]);
  }
}

}  // namespace

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) {}

void JsonWriter::SetError(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

void JsonWriter::Newline() {
  if (options_.compact) return;
  out_.push_back('\n');
  // Indents by the current depth, so the End methods pop their frame before calling this to line
  // the closer up with the line that opened it.
  out_.append(2 * stack_.size(), ' ');
}

bool JsonWriter::BeforeValue() {
  if (failed_) return false;
  if (stack_.empty()) {
    if (root_done_) {
      SetError("json writer: more than one top-level value");
      return false;
    }
    return true;
  }
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.have_key) {
      SetError("json writer: object member without a key");
      return false;
    }
    return true;
  }
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  Newline();
  return true;
}

// The Begin methods do not call this: the parent's key stays pending until the matching End has
// popped the child, and only then can the next Key be accepted.
void JsonWriter::AfterValue() {
  if (stack_.empty()) {
    root_done_ = true;
  } else if (stack_.back().object) {
    stack_.back().have_key = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  if (!BeforeValue()) return *this;
  out_.push_back('{');
  stack_.push_back(Frame{.object = true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (!BeforeValue()) return *this;
  out_.push_back('[');
  stack_.push_back(Frame{.object = false});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    SetError("json writer: EndObject without an open object awaiting a key");
    return *this;
  }
  // Read before the pop destroys the frame. An empty object closes on the same line, as {}.
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) Newline();
  out_.push_back('}');
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (failed_) return *this;
  if (stack_.empty() || stack_.back().object) {
    SetError("json writer: EndArray without an open array");
    return *this;
  }
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) Newline();
  out_.push_back(']');
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    SetError("json writer: Key outside an object or after another key");
    return *this;
  }
  Frame& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  top.have_key = true;
  Newline();
  AppendString(out_, key);
  out_ += options_.compact ? ":" : ": ";
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  if (!BeforeValue()) return *this;
  AppendString(out_, value);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  if (!BeforeValue()) return *this;
  out_ += fmt::format("{}", value);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  if (!BeforeValue()) return *this;
  out_ += fmt::format("{}", value);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  if (!BeforeValue()) return *this;
  out_ += value ? "true" : "false";
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (!BeforeValue()) return *this;
  out_ += "null";
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Float32(float value) {
  if (!std::isfinite(value)) {
    SetError("json: unsupported value: " + NonFiniteText(value));
    return *this;
  }
  if (!BeforeValue()) return *this;
  AppendFloat(out_, value);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Float64(double value) {
  if (!std::isfinite(value)) {
    SetError("json: unsupported value: " + NonFiniteText(value));
    return *this;
  }
  if (!BeforeValue()) return *this;
  AppendFloat(out_, value);
  AfterValue();
  return *this;
}

// Replays a parsed value through the public methods, so commas, indentation, escaping and errors
// work as for hand-written calls. It recurses once per nesting level, so stack use grows with the
// depth of value.
template <typename J>
void JsonWriter::WriteRaw(const J& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
      Null();
      return;
    case value_t::boolean:
      Bool(value.template get<bool>());
      return;
    case value_t::number_integer:
      Int(value.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      Uint(value.template get<std::uint64_t>());
      return;
    case value_t::number_float: {
      const double d = value.template get<double>();
      // dump() would print NaN or infinity as null, so they are caught first.
      if (!std::isfinite(d)) {
        SetError("json: unsupported value: " + NonFiniteText(d));
        return;
      }
      if (!BeforeValue()) return;
      // Floats keep the library's format here: 1000.0 comes out as 1000.0, while Float64 would
      // write 1000.
      out_ += value.dump();
      AfterValue();
      return;
    }
    case value_t::string:
      String(value.template get_ref<const std::string&>());
      return;
    case value_t::array:
      BeginArray();
      for (const auto& item : value) {
        if (failed_) return;
        WriteRaw(item);
      }
      EndArray();
      return;
    case value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (failed_) return;
        Key(it.key());
        WriteRaw(it.value());
      }
      EndObject();
      return;
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  SetError("json: unsupported value: binary or discarded JSON value");
}

JsonWriter& JsonWriter::RawValue(const nlohmann::json& value) {
  WriteRaw(value);
  return *this;
}

JsonWriter& JsonWriter::RawValue(const nlohmann::ordered_json& value) {
  WriteRaw(value);
  return *this;
}

JsonWriter& JsonWriter::StringField(std::string_view key, std::string_view value,
                                    bool omit_empty) {
  // Decided before Key is written, because a written key has to be followed by a value. The other
  // field methods do the same.
  if (omit_empty && value.empty()) return *this;
  return Key(key).String(value);
}

JsonWriter& JsonWriter::BoolField(std::string_view key, bool value, bool omit_empty) {
  if (omit_empty && !value) return *this;
  return Key(key).Bool(value);
}

JsonWriter& JsonWriter::IntField(std::string_view key, std::int64_t value, bool omit_empty) {
  if (omit_empty && value == 0) return *this;
  return Key(key).Int(value);
}

JsonWriter& JsonWriter::UintField(std::string_view key, std::uint64_t value, bool omit_empty) {
  if (omit_empty && value == 0) return *this;
  return Key(key).Uint(value);
}

JsonWriter& JsonWriter::Float32Field(std::string_view key, float value, bool omit_empty) {
  // Negative zero equals 0 and is omitted; NaN does not, so it goes on to Float32 and sets the
  // error.
  if (omit_empty && value == 0) return *this;
  return Key(key).Float32(value);
}

JsonWriter& JsonWriter::Float64Field(std::string_view key, double value, bool omit_empty) {
  if (omit_empty && value == 0) return *this;
  return Key(key).Float64(value);
}

JsonWriter& JsonWriter::RawField(std::string_view key, const nlohmann::ordered_json& value,
                                 bool omit_empty) {
  // Null, {}, [] and "" count as empty, while false and 0 do not and are written even with
  // omit_empty.
  const bool empty = value.is_null() || ((value.is_object() || value.is_array()) && value.empty()) ||
                     (value.is_string() && value.get_ref<const std::string&>().empty());
  if (omit_empty && empty) {
    return *this;
  }
  return Key(key).RawValue(value);
}

Result<std::string> JsonWriter::Finish() const {
  if (failed_) return Fail(error_);
  if (!stack_.empty()) return Fail("json writer: unclosed object or array");
  if (!root_done_) return Fail("json writer: no value written");
  // The newline goes on the returned copy and not on out_, so Finish can be called again with the
  // same result.
  if (options_.trailing_newline) return out_ + "\n";
  return out_;
}

}  // namespace qv
