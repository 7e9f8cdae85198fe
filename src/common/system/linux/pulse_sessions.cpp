/*
 * Asks the PulseAudio server for its sources and for the streams recording from them, and joins
 * the two lists into endpoints with sessions. ListCaptureEndpoints first makes sure of a
 * connection, then sends two list requests in turn, whose callbacks fill a Query while RunUntil
 * turns the main loop on the calling thread. The loop runs only inside RunUntil, so nothing is
 * received between calls. One deadline, taken at the start, covers connecting, both lists and a
 * possible retry. Process names come from /proc and need no connection.
 */
#include "common/system/linux/pulse_sessions.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace qv::common::system::linux {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

struct SourceRow {
  uint32_t index;
  std::string name;
  bool skip;  // a sink's monitor, or unplugged
};

// A stream belongs to the SourceRow whose index equals its source; pid is 0 when the owner is
// unknown.
struct OutputRow {
  uint32_t index;
  uint32_t source;
  uint32_t pid;
};

// Collects the rows of one list request. The callbacks set done on the end marker and on an error
// alike, but failed only on an error, so the wait ends either way.
struct Query {
  bool done = false;
  bool failed = false;
  std::vector<SourceRow> sources;
  std::vector<OutputRow> outputs;
};

// The process id arrives as text and must be one whole number that fits 32 bits: "4242" gives
// 4242, while "42x", an empty text or a missing property gives 0.
uint32_t ProcessId(pa_proplist* props) {
  const char* v = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (v == nullptr) return 0;
  char* end = nullptr;
  unsigned long pid = std::strtoul(v, &end, 10);
  if (end == v || *end != '\0' || pid > UINT32_MAX) return 0;
  return static_cast<uint32_t>(pid);
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  // The closing call carries no source, so info must not be read once eol is non-zero.
  if (eol != 0) {
    q->done = true;
    return;
  }
  // A source whose active port reports nothing plugged in (an unplugged
  // headset microphone) is not an active input.
  bool unplugged = info->active_port != nullptr && info->active_port->available == PA_PORT_AVAILABLE_NO;
  q->sources.push_back(SourceRow{info->index, info->name ? info->name : "",
                                 info->monitor_of_sink != PA_INVALID_INDEX || unplugged});
}

void OnSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol != 0) {
    q->done = true;
    return;
  }
  q->outputs.push_back(OutputRow{info->index, info->source, ProcessId(info->proplist)});
}

}  // namespace

struct PulseCaptureSessions::Impl {
  std::chrono::milliseconds timeout;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // The context works through the loop's API, so it has to go before the loop is freed.
  ~Impl() {
    Disconnect();
    if (loop) pa_mainloop_free(loop);
  }

  void Disconnect() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
  }

  // Runs the loop until `done()` or the deadline; false on time-out or a
  // loop failure.
  template <typename Pred>
  bool RunUntil(Pred done, Deadline deadline) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The wait is an int of microseconds; a longer remainder is cut to INT_MAX and the next
      // round waits for the rest.
      if (pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }

  Status Connect(Deadline deadline) {
    // This is the state seen when the loop last ran, so a server that died since can still look
    // ready here; the retry in ListCaptureEndpoints covers that.
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return Ok();
    Disconnect();
    if (!loop) loop = pa_mainloop_new();
    if (!loop) return Fail("cannot create main loop");
    context = pa_context_new(pa_mainloop_get_api(loop), "Quorvane");
    if (!context) return Fail("cannot create context");
    // Without the no-autospawn flag a mere check could start a sound server.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // The reason is copied first, since Disconnect drops the context that holds it.
      std::string why = pa_strerror(pa_context_errno(context));
      Disconnect();
      return Fail(why);
    }
    bool settled = RunUntil(
        [&] {
          auto s = pa_context_get_state(context);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
      std::string why = settled ? pa_strerror(pa_context_errno(context)) : "timed out";
      Disconnect();
      return Fail(why);
    }
    return Ok();
  }

  // Issues one operation and waits for its end.
  Status Wait(pa_operation* op, Query& q, Deadline deadline) {
    if (!op) return Fail(pa_strerror(pa_context_errno(context)));
    bool ok = RunUntil(
        [&] { return q.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }, deadline);
    // After a time-out the request may still be open; cancelling it keeps a late reply from
    // writing into q, which lives in the caller's frame.
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok) return Fail("timed out");
    if (!q.done || q.failed) return Fail(pa_strerror(pa_context_errno(context)));
    return Ok();
  }
};

PulseCaptureSessions::PulseCaptureSessions(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}

PulseCaptureSessions::~PulseCaptureSessions() = default;

bool PulseCaptureSessions::Connected() const {
  return impl_->context && pa_context_get_state(impl_->context) == PA_CONTEXT_READY;
}

Result<std::vector<CaptureEndpoint>> PulseCaptureSessions::ListCaptureEndpoints() {
  Deadline deadline = std::chrono::steady_clock::now() + impl_->timeout;
  Query sources, outputs;
  // A connection kept from an earlier call may have died with its server
  // since; such a failure is retried once on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    // Has to be read before Connect, after which a new connection would look like a kept one.
    bool reused = Connected();
    if (auto st = impl_->Connect(deadline); !st) return WrapFail("failed to connect to sound server", st.error());
    // A retry needs empty rows and a cleared done; a leftover done would end the wait at once.
    sources = Query{};
    outputs = Query{};
    auto st = impl_->Wait(pa_context_get_source_info_list(impl_->context, OnSource, &sources), sources, deadline);
    if (st) {
      st = impl_->Wait(pa_context_get_source_output_info_list(impl_->context, OnSourceOutput, &outputs), outputs,
                       deadline);
    }
    if (st) break;
    impl_->Disconnect();
    if (!reused || attempt > 0) return WrapFail("failed to enumerate capture devices", st.error());
  }

  // Index order keeps the result steady from poll to poll. MicActivityChecker reports the first
  // foreign session, so a changing order could change the name it logs.
  std::sort(sources.sources.begin(), sources.sources.end(),
            [](const SourceRow& a, const SourceRow& b) { return a.index < b.index; });
  std::sort(outputs.outputs.begin(), outputs.outputs.end(),
            [](const OutputRow& a, const OutputRow& b) { return a.index < b.index; });
  std::vector<CaptureEndpoint> endpoints;
  for (const auto& s : sources.sources) {
    if (s.skip) continue;  // playback (a monitor), or not plugged in
    CaptureEndpoint e{.name = s.name, .sessions = {}};
    for (const auto& o : outputs.outputs) {
      // A stream that has ended is missing from the server's list, so a listed one is not expired.
      if (o.source == s.index) e.sessions.push_back(CaptureSession{.pid = o.pid, .expired = false});
    }
    endpoints.push_back(std::move(e));
  }
  return endpoints;
}

std::optional<std::string> PulseCaptureSessions::ProcessName(uint32_t pid) { return ProcessNameFromProc(pid); }

std::optional<std::string> ProcessNameFromProc(uint32_t pid) {
  std::string base = fmt::format("/proc/{}/", pid);
  char buf[4096];
  ssize_t n = ::readlink((base + "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    // Linux adds this suffix once the running file has been removed, for instance by an update;
    // "/opt/zoom (deleted)" still yields "zoom".
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty()) return name;
  }
  // Reached when the exe link cannot be read, as is common for another user's process. The kernel
  // cuts comm to 15 characters, so it is only the second choice.
  std::ifstream comm(base + "comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

}  // namespace qv::common::system::linux
