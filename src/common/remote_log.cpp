#include "common/remote_log.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/guard.h"
#include "common/log_context.h"

namespace qv::common {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first capture of \[([^\]]+)\]: the leftmost "[" that is followed by at
// least one character other than "]" and then a "]".
std::optional<std::string_view> FirstBracketedTag(std::string_view s) {
  size_t open = s.find('[');
  while (open != std::string_view::npos) {
    size_t close = s.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 1) return s.substr(open + 1, close - open - 1);
    open = s.find('[', open + 1);
  }
  return std::nullopt;
}

LogLevel LevelOf(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("error") || has("failed")) return LogLevel::LOG_LEVEL_ERROR;
  if (has("warn")) return LogLevel::LOG_LEVEL_WARNING;  // also "warning"
  if (has("debug")) return LogLevel::LOG_LEVEL_DEBUG;
  return LogLevel::LOG_LEVEL_INFO;
}

// Only white space: such a line is not shipped. A logged line starts with
// its date, so this looks at one byte.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// The part of a time stamp that is the same for a whole second: the local
// date and time and the zone's offset.
struct SecondStamp {
  char base[32] = {};
  size_t base_size = 0;
  char zone[8] = {};
  size_t zone_size = 0;
};

void StampSecond(std::time_t t, SecondStamp& out) {
  std::tm tm{};
  localtime_r(&t, &tm);
  out.base_size = std::strftime(out.base, sizeof out.base, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.zone[0] = 'Z';
    out.zone_size = 1;
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  auto end = fmt::format_to_n(out.zone, sizeof out.zone, "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  out.zone_size = std::min(end.size, sizeof out.zone);
}

// The second part of a stamp, split from the milliseconds.
std::pair<std::time_t, int> SplitStamp(WallTime when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  return {static_cast<std::time_t>(secs.count()), static_cast<int>(millis)};
}

// Each thread keeps the stamp of the second it last logged in, with the
// zone that tzset last installed: a record is stamped at its call, so a later
// change of zone does not touch it, and a change within the second is seen
// here and computed anew.
struct StampCache {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  long zone_offset = 0;
  int zone_dst = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  SecondStamp stamp;

  bool SameZone() const {
    return zone_offset == ::timezone && zone_dst == ::daylight && zone_names[0] == ::tzname[0] &&
           zone_names[1] == ::tzname[1];
  }

  const SecondStamp& For(std::time_t t) {
    if (t != second || !SameZone()) {
      StampSecond(t, stamp);
      // Read after localtime_r, which installs the zone on its first use.
      zone_offset = ::timezone;
      zone_dst = ::daylight;
      zone_names[0] = ::tzname[0];
      zone_names[1] = ::tzname[1];
      second = t;
    }
    return stamp;
  }
};

}  // namespace

// One logged line as the caller hands it over: its stamp, its recording id
// and its bytes. Facility, level and text are taken from the bytes when the
// records are read. A slot's string keeps its capacity, so a ring that has
// filled once takes new lines without allocating.
struct RemoteLogWriter::Record {
  char stamp[48] = {};
  size_t stamp_size = 0;
  std::optional<int64_t> recording_id;
  std::string line;

  void CopyFrom(const Record& other) {
    std::memcpy(stamp, other.stamp, other.stamp_size);
    stamp_size = other.stamp_size;
    recording_id = other.recording_id;
    line.assign(other.line);
  }

  LogMessage Message() const {
    LogMessage m;
    m.timestamp.assign(stamp, stamp_size);
    if (auto parsed = ParseLogLine(line)) {
      m.level = parsed->level;
      m.facility = std::move(parsed->facility);
      m.text = std::move(parsed->text);
    }
    m.recording_id = recording_id;
    return m;
  }
};

// The ring keeps the newest RemoteLogBufferSize records. Every record carries
// a sequence number (first_seq + its place in the ring), so a successful send
// removes exactly the records it delivered, however many arrived or were
// overwritten while it ran.
struct RemoteLogWriter::State {
  State(std::shared_ptr<Clock> c, std::mutex* callers_lock)
      : clock(std::move(c)), mu(callers_lock ? *callers_lock : own_mu), shared(callers_lock != nullptr),
        ring(RemoteLogBufferSize) {}

  std::shared_ptr<Clock> clock;
  std::mutex own_mu;
  std::mutex& mu;     // own_mu or the callers' lock
  const bool shared;  // WriteLine's callers hold mu
  std::shared_ptr<LogSender> sender;
  std::vector<Record> ring;  // a circle of slots
  size_t head = 0;           // slot of the oldest record
  size_t count = 0;
  uint64_t first_seq = 0;  // sequence number of the oldest record

  std::vector<Record> scratch;  // the flush thread's copy of the ring

  std::stop_source stop;     // asks the flush thread to end
  std::stop_source stopped;  // raised by the flush thread when it has ended
  std::thread thread;

  // Takes the slot of a new record, overwriting the oldest in a full ring.
  Record& Append() {
    if (count == ring.size()) {
      Record& slot = ring[head];
      head = (head + 1) % ring.size();
      ++first_seq;
      return slot;
    }
    return ring[(head + count++) % ring.size()];
  }

  // Copies the held records, oldest first, into `out` (whose slots are reused).
  void CopyHeld(std::vector<Record>& out) const {
    if (out.size() < count) out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i].CopyFrom(ring[(head + i) % ring.size()]);
  }

  static std::vector<LogMessage> Messages(const std::vector<Record>& records, size_t n) {
    std::vector<LogMessage> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(records[i].Message());
    return out;
  }

  void Flush() {
    std::shared_ptr<LogSender> to;
    uint64_t end_seq = 0;
    size_t n = 0;
    {
      std::lock_guard lock(mu);
      if (!sender || count == 0) return;
      CopyHeld(scratch);
      n = count;
      end_seq = first_seq + count;
      to = sender;
    }
    if (!to->SendLogs(Messages(scratch, n))) return;  // kept; sent again with newer ones
    std::lock_guard lock(mu);
    // Records overwritten during the send have already moved first_seq on.
    uint64_t done = end_seq > first_seq ? std::min<uint64_t>(end_seq - first_seq, count) : 0;
    head = (head + done) % ring.size();
    count -= done;
    first_seq += done;
  }

  void Run() {
    RunGuarded("[PANIC] remote log writer panic: ", [&] {
      auto ticker = clock->NewTicker(RemoteLogFlushInterval);
      auto token = stop.get_token();
      while (ticker->Wait(token)) {
        RunGuarded("[PANIC] remote log flush panic: ", [&] { Flush(); });
      }
      RunGuarded("[PANIC] remote log flush panic: ", [&] { Flush(); });
      ticker->Stop();
    });
    stopped.request_stop();
  }
};

std::string FormatLogTimestamp(WallTime when) {
  auto [t, millis] = SplitStamp(when);
  SecondStamp s;
  StampSecond(t, s);
  return fmt::format("{}.{:03}{}", std::string_view(s.base, s.base_size), millis,
                     std::string_view(s.zone, s.zone_size));
}

RemoteLogWriter::RemoteLogWriter(std::shared_ptr<Clock> clock, std::mutex* callers_lock)
    : state_(std::make_shared<State>(clock, callers_lock)), clock_(std::move(clock)) {
  state_->thread = std::thread([st = state_] { st->Run(); });
}

RemoteLogWriter::~RemoteLogWriter() { Stop(); }

void RemoteLogWriter::SetSender(std::shared_ptr<LogSender> sender) {
  std::lock_guard lock(state_->mu);
  state_->sender = std::move(sender);
}

void RemoteLogWriter::WriteLine(std::string_view line) {
  if (IsBlank(line)) return;
  thread_local StampCache cache;
  auto [t, millis] = SplitStamp(clock_->Now());
  const SecondStamp& s = cache.For(t);
  auto recording_id = GetLogContextRecordingID();
  std::unique_lock<std::mutex> lock;
  if (!state_->shared) lock = std::unique_lock(state_->mu);
  Record& r = state_->Append();
  char* p = std::copy_n(s.base, s.base_size, r.stamp);
  *p++ = '.';
  *p++ = static_cast<char>('0' + millis / 100);
  *p++ = static_cast<char>('0' + millis / 10 % 10);
  *p++ = static_cast<char>('0' + millis % 10);
  p = std::copy_n(s.zone, s.zone_size, p);
  r.stamp_size = static_cast<size_t>(p - r.stamp);
  r.recording_id = recording_id;
  // A slot keeps its string's room for the next line, but not the room of a
  // rare long line, which would stay held after the ring has moved on.
  constexpr size_t kKeptRoom = 4096;
  if (r.line.capacity() > kKeptRoom && line.size() <= kKeptRoom) {
    r.line = std::string(line);
  } else {
    r.line.assign(line);
  }
}

void RemoteLogWriter::Stop() {
  std::call_once(stop_once_, [&] {
    state_->stop.request_stop();
    auto timer = clock_->NewTimer(RemoteLogStopTimeout);
    bool timed_out = timer->Wait(state_->stopped.get_token());
    timer->Stop();
    // A send stuck past the limit keeps the state alive through its own
    // reference and ends on its own.
    if (timed_out) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  });
}

std::vector<LogMessage> RemoteLogWriter::Pending() const {
  std::vector<Record> held;
  {
    std::lock_guard lock(state_->mu);
    state_->CopyHeld(held);
  }
  return State::Messages(held, held.size());
}

std::shared_ptr<RemoteLogWriter> NewRemoteLogWriter(std::shared_ptr<Clock> clock, std::mutex* callers_lock) {
  return std::make_shared<RemoteLogWriter>(std::move(clock), callers_lock);
}

std::optional<ParsedLogLine> ParseLogLine(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return std::nullopt;
  ParsedLogLine out;
  auto tag = FirstBracketedTag(trimmed);
  out.facility = tag ? std::string(*tag) : std::string("app");
  out.level = LevelOf(trimmed);
  std::string_view text = trimmed;
  if (trimmed.size() > 20 && trimmed[4] == '/' && trimmed[7] == '/' && trimmed[10] == ' ') {
    text = Trim(trimmed.substr(20));
  }
  out.text = std::string(text);
  return out;
}

size_t RemoteLogInterceptor::Write(std::string_view line) {
  writer_->WriteLine(line);
  return line.size();
}

std::shared_ptr<RemoteLogInterceptor> NewRemoteLogInterceptor(std::shared_ptr<RemoteLogWriter> writer) {
  return std::make_shared<RemoteLogInterceptor>(std::move(writer));
}

}  // namespace qv::common
