/*
 * Gives requests, answers and model values their behaviour: bounding a call, looking up headers,
 * reading a body and converting values to and from JSON. An answer passes through ReadAnswer,
 * which hands the body text and its kind to the ParseTyped template; from there the DecodeValue
 * overloads fill the model, using Time::Parse and Base64Decode for strings with a meaning of their
 * own. Output runs the other way through the EncodeValue overloads, which return nothing and leave
 * the first failure in the shared JsonEncoder, so MarshalJson has to look at its error. Parsing
 * and formatting report bad input as a failed Result.
 */
#include "rest/runtime.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace qv::rest {
namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The bytes
// go in as unsigned char since std::tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day is the last day of the year: January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 turns into a large unsigned number and the sum wraps back, so March gives 0 and
  // February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; without this the last days of a
  // long era would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, and the line below moves
  // those two into the next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Takes exactly n digits, with no sign or blank, and checks the length itself, so callers may pass
// a position near the end. After a failure out may hold part of the number.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string KindName(const JsonValue& j) {
  switch (j.type()) {
    case JsonValue::value_t::object:
      return "object";
    case JsonValue::value_t::array:
      return "array";
    case JsonValue::value_t::string:
      return "string";
    case JsonValue::value_t::boolean:
      return "bool";
    case JsonValue::value_t::null:
      return "null";
    // Integer and floating-point values are separate types in the library and share this one name.
    default:
      return "number";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Context Context::Background() { return Context(); }

Context Context::WithTimeout(std::chrono::milliseconds timeout) {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

// The new context has its own cancellation flag, tied to no other context; only copies made from
// it share that flag.
Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) {
  Context c;
  c.deadline_ = deadline;
  return c;
}

void Context::Cancel() const { cancelled_->store(true); }

const Error& Context::Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// Cancellation is tested first, so a call both cancelled and late reports "context canceled". The
// deadline instant itself already counts as exceeded.
Status Context::Err() const {
  if (cancelled_->load()) return Fail(Canceled());
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Fail(DeadlineExceeded());
  return Ok();
}

// ---------------------------------------------------------------------------

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// The field moves to the end of the list and takes the spelling of the name given here.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Moves the body out instead of copying it, so the text can be taken once. A closed response fails
// even when a body error is also set.
Result<std::string> HttpResponse::ReadAll() {
  if (closed_) return Fail("http: read on closed response body");
  if (body_error_) return Fail(*body_error_);
  return std::move(body_);
}

Result<AnswerKind> ReadAnswer(const std::shared_ptr<HttpResponse>& rsp, ResponseBase& out) {
  // The body must be read before Close, since a closed response refuses to be read. Close also
  // runs when the read failed, and out is then left untouched.
  auto body = rsp->ReadAll();
  rsp->Close();
  if (!body) return Fail(body.error());
  out.Body = std::move(*body);
  out.HTTPResponse = rsp;
  // Body and HTTPResponse are already set here, so an answer of kind kOther still gives its caller
  // the raw text and the status.
  if (!IsJsonContentType(rsp->Headers.Get("Content-Type"))) return AnswerKind::kOther;
  if (rsp->StatusCode == 200) return AnswerKind::kJson200;
  if (rsp->StatusCode == 422) return AnswerKind::kJson422;
  return AnswerKind::kOther;
}

// "application/problem+json" matches, while "application/JSON" does not.
bool IsJsonContentType(std::string_view content_type) {
  return content_type.find("json") != std::string_view::npos;
}

// ---------------------------------------------------------------------------

Result<std::string> Time::Format() const {
  const std::int64_t local = Seconds + OffsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // The remainder of a negative time is negative, so one day is borrowed. Seconds = -1 in UTC
  // gives days 0 and secs -1, then days -1 and secs 86399: 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The year tested is the local one, so an offset can push a time near either limit out of range.
  if (y < 0 || y > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (Nanos != 0) {
    // Nine digits keep the leading zeros: 5000000 becomes "005000000" and then "005". The trimming
    // loop ends because Nanos is not zero.
    std::string frac = fmt::format("{:09}", Nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (OffsetSeconds == 0) {
    out += "Z";
  } else {
    const int off = std::abs(OffsetSeconds) / 60;
    out += fmt::format("{}{:02}:{:02}", OffsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: invalid time", s); };
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index. Twenty characters is the shortest full
  // form, such as "2024-01-01T00:00:00Z".
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February, and the
  // leap test then refuses the 29th in years such as 1900 but not 2000. A leap second (60) is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Pads the fraction with zeros to nine digits, so ".5" becomes 500000000; ten or more digits
    // are refused, not rounded.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The written clock time is local, so the offset is subtracted to reach Unix seconds:
  // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  t.Seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
              hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  // One byte left over gives two characters and two "=": "M" becomes "TQ==". Two bytes left over
  // give three characters and one "=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Standard alphabet; the padding may be left out, but a partial last group
// must be a valid length.
Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t n = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return Failf("illegal base64 data at input byte {}", i);
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of kB64, so a zero byte in the input has to be
    // refused separately.
    if (c == '\0' || p == nullptr) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    ++n;
    // acc may still hold older bits above the current byte; the mask drops them. Bits left after
    // the last byte are ignored, so "TQ" and "TR" both decode to "M".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single character left over holds only 6 bits and cannot form a byte. With padding the total
  // must be a multiple of four: "TQ" and "TQ==" pass, "TQ=" fails.
  if (n % 4 == 1 || (pad > 0 && (n + pad) % 4 != 0) || pad > 2) {
    return Failf("illegal base64 data at input byte {}", text.size());
  }
  return out;
}

// ---------------------------------------------------------------------------

Result<std::string> ValidationError_Loc_Item::AsValidationErrorLoc0() const {
  auto doc = ParseJson(union_);
  if (!doc) return Fail(doc.error());
  if (!doc->is_string()) return Fail(KindError(*doc, "Go value", "string").error());
  return doc->get<std::string>();
}

Result<std::int64_t> ValidationError_Loc_Item::AsValidationErrorLoc1() const {
  auto doc = ParseJson(union_);
  if (!doc) return Fail(doc.error());
  if (!doc->is_number()) return Fail(KindError(*doc, "Go value", "int").error());
  std::int64_t v = 0;
  if (auto st = DecodeInt64(*doc, "Go value", v, "int"); !st) return Fail(st.error());
  return v;
}

Status ValidationError_Loc_Item::FromValidationErrorLoc0(std::string_view v) {
  JsonEncoder e;
  e.w.String(v);
  auto text = e.w.Finish();
  if (!text) return Fail(text.error());
  union_ = std::move(*text);
  return Ok();
}

Status ValidationError_Loc_Item::FromValidationErrorLoc1(std::int64_t v) {
  union_ = std::to_string(v);
  return Ok();
}

// Works on whole members: a patch member replaces the held one of the same name, without merging
// nested objects. A patch that does not parse leaves the held text as it was, while held text that
// does not parse is dropped.
Status ValidationError_Loc_Item::Merge(const std::string& patch) {
  // A merge of JSON objects: only an object patch changes anything; nothing
  // held counts as an empty object.
  nlohmann::ordered_json held = nlohmann::ordered_json::object();
  if (!union_.empty()) {
    auto doc = ParseJson(union_);
    if (!doc) {
      union_.clear();
      return Fail(doc.error());
    }
    held = std::move(*doc);
  }
  auto p = ParseJson(patch);
  if (!p) return Fail(p.error());
  if (p->is_object() && held.is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) held[it.key()] = it.value();
  }
  JsonEncoder e;
  e.w.RawValue(held);
  auto text = e.w.Finish();
  if (!text) return Fail(text.error());
  union_ = std::move(*text);
  return Ok();
}

Status ValidationError_Loc_Item::MergeValidationErrorLoc0(std::string_view v) {
  JsonEncoder e;
  e.w.String(v);
  auto text = e.w.Finish();
  if (!text) return Fail(text.error());
  return Merge(*text);
}

Status ValidationError_Loc_Item::MergeValidationErrorLoc1(std::int64_t v) {
  return Merge(std::to_string(v));
}

std::string ValidationError_Loc_Item::MarshalJSON() const {
  return union_.empty() ? std::string("null") : union_;
}

// Stores the text without parsing it, so malformed JSON shows up only when the item is read as a
// type, merged or encoded.
Status ValidationError_Loc_Item::UnmarshalJSON(std::string_view data) {
  union_ = std::string(data);
  return Ok();
}

// ---------------------------------------------------------------------------

Status KindError(const JsonValue& j, std::string_view place, std::string_view type) {
  return Failf("json: cannot unmarshal {} into {} of type {}", KindName(j), place, type);
}

Status DecodeValue(const JsonValue& j, std::string_view place, std::int64_t& v) {
  return DecodeInt64(j, place, v);
}
Status DecodeValue(const JsonValue& j, std::string_view place, float& v) {
  return DecodeFloat32(j, place, v);
}
Status DecodeValue(const JsonValue& j, std::string_view place, bool& v) {
  return DecodeBool(j, place, v);
}
Status DecodeValue(const JsonValue& j, std::string_view place, std::string& v) {
  return DecodeString(j, place, v);
}

// A null leaves v as it was, so a fresh Time keeps its zero value; a std::optional field handles
// null before it gets here and is reset.
Status DecodeValue(const JsonValue& j, std::string_view place, Time& v) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return KindError(j, place, "time.Time");
  auto t = Time::Parse(j.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  v = *t;
  return Ok();
}

// Null leaves Bytes unset in a fresh File, while "" decodes to present but empty bytes; encoding
// keeps the two apart as null and "".
Status DecodeValue(const JsonValue& j, std::string_view place, File& v) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return KindError(j, place, "[]uint8");
  auto bytes = Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) return Fail(bytes.error());
  v.Bytes = std::move(*bytes);
  return Ok();
}

Status DecodeValue(const JsonValue& j, std::string_view, JsonValue& v) {
  v = j;
  return Ok();
}

Status DecodeValue(const JsonValue& j, std::string_view, ValidationError_Loc_Item& v) {
  // The item keeps its own JSON text, compact.
  JsonEncoder e;
  e.w.RawValue(j);
  auto text = e.w.Finish();
  if (!text) return Fail(text.error());
  return v.UnmarshalJSON(*text);
}

// Pass the exact type: a plain int is ambiguous between these overloads, and a string literal
// would pick the bool one.
void EncodeValue(JsonEncoder& e, std::int64_t v) { e.w.Int(v); }
void EncodeValue(JsonEncoder& e, float v) { e.w.Float32(v); }
void EncodeValue(JsonEncoder& e, bool v) { e.w.Bool(v); }
void EncodeValue(JsonEncoder& e, const std::string& v) { e.w.String(v); }

void EncodeValue(JsonEncoder& e, const Time& v) {
  auto text = v.Format();
  if (!text) {
    // Keeps the first error only. The null still gets written so that the key or array slot
    // already begun receives a value.
    if (!e.error) e.error = text.error();
    e.w.Null();
    return;
  }
  e.w.String(*text);
}

void EncodeValue(JsonEncoder& e, const File& v) {
  if (!v.Bytes) {
    e.w.Null();
    return;
  }
  e.w.String(Base64Encode(*v.Bytes));
}

void EncodeValue(JsonEncoder& e, const JsonValue& v) { e.w.RawValue(v); }

void EncodeValue(JsonEncoder& e, const ValidationError_Loc_Item& v) {
  // Parses the held text again, because it may be malformed and must not reach the output
  // unchecked; an empty item is written as null.
  auto doc = ParseJson(v.MarshalJSON());
  if (!doc) {
    if (!e.error) e.error = doc.error();
    e.w.Null();
    return;
  }
  e.w.RawValue(*doc);
}

}  // namespace qv::rest
