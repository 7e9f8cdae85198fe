/*
 * Carries calls from page script to bound C++ functions and sends results and events back as JSON
 * text. HandleMessage checks a message on the calling thread and posts the bound function to a
 * worker pool, so the reply callback may run on either thread. The page half is the script built
 * by ShimScript and placed in the HTML by InjectScript; it matches each result to its promise by
 * the sequence number that ResultMessage echoes. Both halves must agree on the "t", "seq", "id",
 * "args" and "ok" fields.
 */
#include "app/host/bridge.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/json_read.h"
#include "base/log.h"
#include "service/eventbus/delivery_executor.h"

namespace qv::app::host {

// The byte must be unsigned: a signed char of 0x80 or more would sign-extend and flip the upper
// hash bits too. Multiplication wraps modulo 2^32. "a" gives 0xE40C292C; empty input returns the
// starting value.
uint32_t FNV1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// The page sends this number instead of the name, so changing the prefix or a bound name changes
// the id it must call with.
uint32_t OperationID(std::string_view name) {
  std::string qualified(kOperationPrefix);
  qualified.append(name);
  return FNV1a32(qualified);
}

Bridge::Bridge(const std::vector<BoundOperation>& operations, size_t max_workers, Logger logger)
    : logger_(std::move(logger)) {
  // When two names give the same id, the later entry replaces the earlier one.
  for (const auto& op : operations) operations_[OperationID(op.name)] = op;
  if (!logger_) logger_ = [](std::string_view line) { Log(line); };
  service::eventbus::DeliveryExecutor::Options options;
  // Zero would leave no worker to run calls, so it becomes one.
  options.max_workers = max_workers == 0 ? 1 : max_workers;
  options.shutdown_timeout = std::chrono::seconds(5);
  pool_ = std::make_unique<service::eventbus::DeliveryExecutor>(options);
}

Bridge::~Bridge() { Shutdown(); }

// Also reached from the destructor, so the pool sees a second call after an explicit Shutdown.
void Bridge::Shutdown() { pool_->Shutdown(); }

std::string Bridge::EventMessage(std::string_view name, const std::vector<Json>& data) {
  Json message = Json::object();
  message["t"] = "event";
  message["name"] = std::string(name);
  message["data"] = Json::array();
  for (const auto& value : data) message["data"].push_back(value);
  // Invalid UTF-8 in a string is replaced; the default handler would throw here.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Bridge::ResultMessage(const Json& seq, const Result<Json>& result) {
  Json message = Json::object();
  message["t"] = "result";
  message["seq"] = seq;
  message["ok"] = result.has_value();
  if (result) {
    message["result"] = *result;
  } else {
    message["error"] = result.error().Message();
  }
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Bridge::HandleMessage(std::string_view text, const Reply& reply, const std::function<void()>& on_drag) {
  // Checked before parsing, so an oversized message costs no parse work.
  if (text.size() > kMaxMessageBytes) {
    logger_(fmt::format("[Host] Dropped a page message of {} bytes (limit {})", text.size(), kMaxMessageBytes));
    return;
  }
  auto parsed = ParseJson(text, {.max_depth = kJsonMaxDepth, .max_bytes = kMaxMessageBytes});
  // Recognised by the start of the parser's error text; if that wording changes, such messages are
  // logged as malformed instead.
  if (!parsed && parsed.error().Message().starts_with("json: nesting")) {
    logger_("[Host] Dropped a page message nested too deeply");
    return;
  }
  Json message = parsed ? std::move(*parsed) : Json();
  // The object test comes first because looking up a key by name throws on arrays and plain
  // values.
  if (!parsed || !message.is_object() || !message.contains("t") || !message["t"].is_string()) {
    logger_("[Host] Dropped a malformed page message");
    return;
  }
  const std::string kind = message["t"].get<std::string>();
  if (kind == "drag") {
    if (on_drag) on_drag();
    return;
  }
  if (kind != "call") {
    // Dumping the kind as JSON quotes it and escapes line breaks, keeping the log entry on one
    // line.
    logger_(fmt::format("[Host] Dropped a page message of unknown kind {}", Json(kind).dump()));
    return;
  }
  // Without a number no reply could be matched to a promise, so the call is only logged. Failures
  // after this point are answered.
  if (!message.contains("seq") || !message["seq"].is_number_integer()) {
    logger_("[Host] Dropped a call without a sequence number");
    return;
  }
  Json seq = message["seq"];
  Json args = message.contains("args") ? message["args"] : Json::array();
  if (args.is_null()) args = Json::array();
  const Json& id_value = message.contains("id") ? message["id"] : Json();
  if (!id_value.is_number_unsigned() && !id_value.is_number_integer()) {
    reply(ResultMessage(seq, Fail("malformed call: no operation id")));
    return;
  }
  if (!args.is_array()) {
    reply(ResultMessage(seq, Fail("malformed call: arguments are not a list")));
    return;
  }
  // An unsigned value above the int64 range turns negative here and fails the range test below.
  // That test also stops 0x100000001 from being cut down to id 1.
  int64_t raw_id = id_value.is_number_unsigned() ? static_cast<int64_t>(id_value.get<uint64_t>())
                                                 : id_value.get<int64_t>();
  auto it = raw_id >= 0 && raw_id <= 0xFFFFFFFFll ? operations_.find(static_cast<uint32_t>(raw_id))
                                                  : operations_.end();
  if (it == operations_.end()) {
    reply(ResultMessage(seq, Failf("unknown operation 0x{:08X}", static_cast<uint32_t>(raw_id))));
    return;
  }
  BoundOperation op = it->second;
  // The task owns copies of what it uses, as it can outlive this call and its references. The
  // sequence number is copied, not moved, because the refusal reply below still needs it.
  bool posted = pool_->Post([op = std::move(op), args = std::move(args), seq, reply]() {
    Result<Json> result = Fail("no result");
    // An exception stays inside the guard and becomes an error reply, so the page's promise is
    // still settled.
    bool ok = RunGuarded(fmt::format("[PANIC] Bound call {} panic: ", op.name), [&] { result = op.fn(args); });
    if (!ok) result = Failf("panic in {}", op.name);
    RunGuarded("[PANIC] Bridge reply panic: ", [&] { reply(ResultMessage(seq, result)); });
  });
  // A refused task never runs, so the reply is sent from here.
  if (!posted) reply(ResultMessage(seq, Fail("the program is shutting down")));
}

namespace {

// Returns early if qvHost exists, so a second injection changes nothing. Each call is entered in
// pending before it is sent, and removed again if sending throws. The transport text lands inside
// the closure: it must define send and can use receive and failAll.
constexpr std::string_view kShimCore = R"JS((function () {
  if (window.qvHost) return;
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  function receive(text) {
    var m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m.t === 'result') {
      var p = pending.get(m.seq);
      if (!p) return;
      pending.delete(m.seq);
      if (m.ok) p.resolve(m.result === undefined ? null : m.result);
      else p.reject(new Error(m.error));
    } else if (m.t === 'event') {
      var set = listeners.get(m.name);
      if (!set) return;
      Array.from(set).forEach(function (cb) {
        try { cb.apply(null, Array.isArray(m.data) ? m.data : []); } catch (e) { console.error(e); }
      });
    }
  }
  function failAll(message) {
    pending.forEach(function (p) { p.reject(new Error(message)); });
    pending.clear();
  }
/*TRANSPORT*/
  window.qvHost = Object.freeze({
    os: 'linux',
    call: function (id, args) {
      return new Promise(function (resolve, reject) {
        var s = ++seq;
        pending.set(s, { resolve: resolve, reject: reject });
        try {
          send(JSON.stringify({ t: 'call', seq: s, id: id >>> 0, args: Array.isArray(args) ? args : [] }));
        } catch (e) {
          pending.delete(s);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on: function (name, cb) {
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      set.add(cb);
      return function () { set.delete(cb); };
    },
    startDrag: function () { try { send(JSON.stringify({ t: 'drag' })); } catch (e) {} }
  });
})();
)JS";

// receive is private to the closure, so it is exposed on window for the native side to call with
// message text.
constexpr std::string_view kWebKitTransport = R"JS(  function send(text) { window.webkit.messageHandlers.qv.postMessage(text); }
  Object.defineProperty(window, '__qvReceive', { value: receive });
)JS";

// Texts sent before the socket opens wait in queue and go out in order. On close, pending calls
// are rejected, and the next send opens a new socket.
constexpr std::string_view kWebSocketTransport = R"JS(  var token = /*TOKEN*/;
  var ws = null;
  var queue = [];
  function open() {
    ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
                       '/__qv/ws?token=' + encodeURIComponent(token));
    ws.onopen = function () { queue.splice(0).forEach(function (t) { ws.send(t); }); };
    ws.onmessage = function (e) { receive(e.data); };
    ws.onclose = function () { ws = null; failAll('connection to the program closed'); };
  }
  function send(text) {
    if (!ws) open();
    if (ws.readyState === 1) ws.send(text); else queue.push(text);
  }
  open();
)JS";

}  // namespace

std::string ShimScript(ShimTransport transport, std::string_view token) {
  std::string script(kShimCore);
  std::string transport_text;
  if (transport == ShimTransport::kWebKit) {
    transport_text = kWebKitTransport;
  } else {
    transport_text = kWebSocketTransport;
    // Dumping as JSON yields a quoted, escaped script literal.
    std::string literal = Json(std::string(token)).dump();
    transport_text.replace(transport_text.find("/*TOKEN*/"), 9, literal);
  }
  // 13 is the length of the marker, as 9 is for the token's; change each together with its text.
  script.replace(script.find("/*TRANSPORT*/"), 13, transport_text);
  return script;
}

std::string InjectScript(std::string_view html, std::string_view script) {
  std::string tag = fmt::format("<script>{}</script>", script);
  std::string text(html);
  // Only the text is lowered, so needles must be lower case. Adding to i, rather than subtracting
  // the needle's size, avoids unsigned wrap-around on short text.
  auto find_ci = [&](std::string_view needle) -> size_t {
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
      bool match = true;
      for (size_t j = 0; j < needle.size() && match; ++j) {
        char a = text[i + j];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        match = a == needle[j];
      }
      if (match) return i;
    }
    return std::string::npos;
  };
  // Goes before the first script tag so that qvHost exists when the page's own scripts run;
  // failing that, before the end of the head, or at the very start.
  size_t at = find_ci("<script");
  if (at == std::string::npos) at = find_ci("</head>");
  if (at == std::string::npos) at = 0;
  text.insert(at, tag);
  return text;
}

}  // namespace qv::app::host
