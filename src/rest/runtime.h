// The hand-written half of the REST client: requests and responses, the
// context that bounds a call, URL building, the JSON forms of the models'
// value kinds, and the answer-parsing routine that every operation shares.
// The generated half (rest/api.h) builds on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace qv::rest {

// A generic JSON value, held as read (objects keep their member order).
using JsonValue = nlohmann::ordered_json;

// Deadline and cancellation of one call. Copies share the cancellation.
class Context {
 public:
  // No deadline; cancelled only through Cancel.
  static Context Background();
  static Context WithTimeout(std::chrono::milliseconds timeout);
  static Context WithDeadline(std::chrono::steady_clock::time_point deadline);

  void Cancel() const;
  // None while the call may go on; "context canceled" or
  // "context deadline exceeded" once it may not.
  Status Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  // The two sentinel errors, recognised through any wrapping with Is().
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  // The first value, or "" when the field is missing.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string Method;
  // Absolute URL, path and query already encoded.
  std::string URL;
  Header Headers;
  // The body; none for a request without one. Its length is always known.
  std::optional<std::string> Body;
  Context Ctx = Context::Background();
};

class HttpResponse {
 public:
  int StatusCode = 0;
  // "200 OK": the code and the reason phrase.
  std::string Status;
  Header Headers;

  // The body as delivered by the sender. Reading a closed body fails.
  Result<std::string> ReadAll();
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // For senders: the body bytes, or the error that ended them.
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetBodyError(Error error) { body_error_ = std::move(error); }

 private:
  std::string body_;
  std::optional<Error> body_error_;
  bool closed_ = false;
};

// Sends one request and gives the response of any status, or a transport
// error.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& req) = 0;
};

// The default sender, on libcurl: HTTP and HTTPS only, the system's trust
// store (or ca_file), proxies from the environment, no redirects followed (a
// 3xx comes back as the answer), no time-out of its own besides the call's
// context, and at most max_body_bytes of body: a larger answer fails with
// "http: response body larger than <n> bytes" and nothing is kept.
struct CurlDoerOptions {
  std::string ca_file;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  static constexpr std::size_t kDefaultMaxBodyBytes = 256u << 20;  // 256 MiB
};
std::shared_ptr<HttpRequestDoer> NewCurlDoer(CurlDoerOptions options = {});

class Client;
using RequestEditorFn = std::function<Status(const Context& ctx, HttpRequest& req)>;
using RequestEditors = std::vector<RequestEditorFn>;
using ClientOption = std::function<Status(Client& c)>;

// The option that appends an editor to the client's RequestEditors.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// ---------------------------------------------------------------------------
// URLs.

struct URL {
  std::string Scheme;    // lower case as written; empty for a relative reference
  bool HasAuthority = false;
  std::string UserInfo;  // raw, without the "@"
  bool HasUserInfo = false;
  std::string Host;      // with the port, as written
  std::string Path;      // raw (escaped) path
  std::string Opaque;    // the rest of "scheme:opaque" without a "/" after the colon
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;

  std::string String() const;
  // The host without the port and brackets.
  std::string Hostname() const;
};

// RFC 3986 URI reference. Errors read "parse \"<text>\": <reason>".
Result<URL> ParseURL(std::string_view text);
// RFC 3986 section 5.2, without the base's query and fragment.
URL ResolveReference(const URL& base, const URL& ref);
// One path segment: letters, digits, - _ . ~ $ & + : = @ stay, every other
// byte becomes %XX.
std::string EscapePathSegment(std::string_view s);
// Form escaping of a query name or value: letters, digits, - _ . ~ stay, a
// space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// The URL without user information, query and fragment: what may be logged.
std::string RedactURL(std::string_view url);
// True for "localhost" and loopback address literals (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view hostname);

// ---------------------------------------------------------------------------
// Value kinds of the models.

// A point in time with the UTC offset it was read with. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t Seconds = -62135596800;  // Unix seconds
  std::int32_t Nanos = 0;
  std::int32_t OffsetSeconds = 0;

  // RFC 3339; the fraction only when not zero, "Z" for a zero offset.
  Result<std::string> Format() const;
  static Result<Time> Parse(std::string_view text);
  bool operator==(const Time&) const = default;
};

// A file value: bytes (none when the JSON held null) and a name that never
// travels.
struct File {
  std::optional<std::string> Bytes;
  std::string Filename;
  bool operator==(const File&) const = default;
};

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// One item of the location list of a validation error: a JSON string or a
// JSON integer, kept as the item's JSON text.
class ValidationError_Loc_Item {
 public:
  Result<std::string> AsValidationErrorLoc0() const;
  Result<std::int64_t> AsValidationErrorLoc1() const;
  Status FromValidationErrorLoc0(std::string_view v);
  Status FromValidationErrorLoc1(std::int64_t v);
  Status MergeValidationErrorLoc0(std::string_view v);
  Status MergeValidationErrorLoc1(std::int64_t v);
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view data);
  const std::string& Raw() const { return union_; }

 private:
  Status Merge(const std::string& patch);
  std::string union_;
};

// Compact JSON output of a model; the first value without a JSON form is kept.
struct JsonEncoder {
  JsonWriter w{JsonWriterOptions{.compact = true}};
  std::optional<Error> error;
};

Status DecodeValue(const JsonValue& j, std::string_view place, std::int64_t& v);
Status DecodeValue(const JsonValue& j, std::string_view place, float& v);
Status DecodeValue(const JsonValue& j, std::string_view place, bool& v);
Status DecodeValue(const JsonValue& j, std::string_view place, std::string& v);
Status DecodeValue(const JsonValue& j, std::string_view place, Time& v);
Status DecodeValue(const JsonValue& j, std::string_view place, File& v);
Status DecodeValue(const JsonValue& j, std::string_view place, JsonValue& v);
Status DecodeValue(const JsonValue& j, std::string_view place, ValidationError_Loc_Item& v);
Status KindError(const JsonValue& j, std::string_view place, std::string_view type);

template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::optional<T>& v);
template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::vector<T>& v);
template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::map<std::string, T>& v);

template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::optional<T>& v) {
  if (j.is_null()) {
    v.reset();
    return Ok();
  }
  T value{};
  if (auto st = DecodeValue(j, place, value); !st) return st;
  v = std::move(value);
  return Ok();
}

template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::vector<T>& v) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return KindError(j, place, "array");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    if (auto st = DecodeValue(item, place, value); !st) return st;
    out.push_back(std::move(value));
  }
  v = std::move(out);
  return Ok();
}

template <class T>
Status DecodeValue(const JsonValue& j, std::string_view place, std::map<std::string, T>& v) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return KindError(j, place, "map");
  std::map<std::string, T> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    if (auto st = DecodeValue(it.value(), place, value); !st) return st;
    out[it.key()] = std::move(value);
  }
  v = std::move(out);
  return Ok();
}

// Every member matching `key` (exactly, else ignoring case), in input order.
template <class T>
Status DecodeField(const JsonFields& f, std::string_view key, T& v) {
  for (const JsonValue* value : f.Find(key)) {
    if (auto st = DecodeValue(*value, f.Place(key), v); !st) return st;
  }
  return Ok();
}

void EncodeValue(JsonEncoder& e, std::int64_t v);
void EncodeValue(JsonEncoder& e, float v);
void EncodeValue(JsonEncoder& e, bool v);
void EncodeValue(JsonEncoder& e, const std::string& v);
void EncodeValue(JsonEncoder& e, const Time& v);
void EncodeValue(JsonEncoder& e, const File& v);
void EncodeValue(JsonEncoder& e, const JsonValue& v);
void EncodeValue(JsonEncoder& e, const ValidationError_Loc_Item& v);

template <class T>
void EncodeValue(JsonEncoder& e, const std::vector<T>& v);
template <class T>
void EncodeValue(JsonEncoder& e, const std::map<std::string, T>& v);

template <class T>
void EncodeValue(JsonEncoder& e, const std::vector<T>& v) {
  e.w.BeginArray();
  for (const auto& item : v) EncodeValue(e, item);
  e.w.EndArray();
}

template <class T>
void EncodeValue(JsonEncoder& e, const std::map<std::string, T>& v) {
  e.w.BeginObject();
  for (const auto& [key, value] : v) {
    e.w.Key(key);
    EncodeValue(e, value);
  }
  e.w.EndObject();
}

// A field that always holds a value.
template <class T>
void EncodeField(JsonEncoder& e, std::string_view key, const T& v) {
  e.w.Key(key);
  EncodeValue(e, v);
}

// A field that may hold nothing: null when `nullable`, else left out.
template <class T>
void EncodeField(JsonEncoder& e, std::string_view key, const std::optional<T>& v, bool nullable) {
  if (!v) {
    if (nullable) e.w.Key(key).Null();
    return;
  }
  e.w.Key(key);
  EncodeValue(e, *v);
}

template <class T>
Result<std::string> MarshalJson(const T& v) {
  JsonEncoder e;
  EncodeValue(e, v);
  if (e.error) return Fail(*e.error);
  return e.w.Finish();
}

// Exactly one JSON value, white space around it allowed.
template <class T>
Status UnmarshalJson(std::string_view bytes, T& v) {
  auto doc = ParseJson(bytes);
  if (!doc) return Fail(doc.error());
  return DecodeValue(*doc, "Go value", v);
}

// ---------------------------------------------------------------------------
// Requests.

// Query pairs; encoded with names in byte order, values of one name in the
// order added.
class QueryValues {
 public:
  void Add(std::string_view name, std::int64_t v) { pairs_.emplace_back(name, std::to_string(v)); }
  void Add(std::string_view name, bool v) { pairs_.emplace_back(name, v ? "true" : "false"); }
  void Add(std::string_view name, const std::string& v) { pairs_.emplace_back(name, v); }
  template <class T>
  void Add(std::string_view name, const std::optional<T>& v) {
    if (v) Add(name, *v);
  }
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

template <class P>
QueryValues QueryOf(const P& params) {
  QueryValues q;
  AppendQuery(q, params);
  return q;
}

struct PathArg {
  const char* name;
  std::string value;
  bool text;  // a text parameter: "", "." and ".." are refused
};

struct BodyPart {
  std::string content_type;
  std::string bytes;
};

// Fills the path format with the escaped path values, resolves it below the
// server URL and adds the query and the body.
Result<HttpRequest> BuildRequest(std::string_view method, std::string_view server,
                                 std::string_view path_format, std::vector<PathArg> path_args,
                                 std::optional<QueryValues> query, std::optional<BodyPart> body);

// ---------------------------------------------------------------------------
// Answers.

// What every typed answer holds besides its decoded bodies.
struct ResponseBase {
  // The whole body as received.
  std::string Body;
  // The response; its body has been read and closed.
  std::shared_ptr<HttpResponse> HTTPResponse;

  // "200 OK"; "" without a response.
  std::string Status() const { return HTTPResponse ? HTTPResponse->Status : std::string(); }
  // 0 without a response.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; }
};

// True when the content type contains "json", letter for letter.
bool IsJsonContentType(std::string_view content_type);

// Which body a read answer carries for decoding.
enum class AnswerKind { kOther, kJson200, kJson422 };

// Reads and closes the body; the record's Body and HTTPResponse are filled.
Result<AnswerKind> ReadAnswer(const std::shared_ptr<HttpResponse>& rsp, ResponseBase& out);

// Reads and closes the body, then decodes a JSON 200 (and 422) answer. A
// JSON answer that does not decode gives no record: the reader's error.
template <class R>
Result<R> ParseTyped(std::shared_ptr<HttpResponse> rsp) {
  R r;
  auto kind = ReadAnswer(rsp, r);
  if (!kind) return Fail(kind.error());
  if (*kind == AnswerKind::kJson200) {
    typename R::JSON200Type value{};
    if (auto st = UnmarshalJson(r.Body, value); !st) return Fail(st.error());
    r.JSON200 = std::move(value);
  } else if constexpr (R::kHas422) {
    if (*kind == AnswerKind::kJson422) {
      if (auto st = UnmarshalJson(r.Body, r.JSON422.emplace()); !st) return Fail(st.error());
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// The embedded API document.

using SpecFunc = std::function<const Result<std::string>&()>;
// Joins the chunks, decodes base64, inflates gzip. Errors read
// "error base64 decoding spec: ..." and "error decompressing spec: ...".
Result<std::string> decodeSpec(const std::vector<std::string_view>& chunks);
// Decodes once, at once; the function gives that one result (the same
// bytes, not a copy) every time.
SpecFunc decodeSpecCached(const std::vector<std::string_view>& chunks);
// The document the client was generated from, decoded when the program
// started.
const SpecFunc& rawSpec();
// The chunks of the embedded document.
const std::vector<std::string_view>& swaggerSpec();

}  // namespace qv::rest
