#include "common/remote_log.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/guard.h"
#include "common/log_context.h"

namespace qv::common {

// The ring keeps the newest RemoteLogBufferSize records. Every record carries
// a sequence number (first_seq + its index), so a successful send removes
// exactly the records it delivered, however many arrived or were overwritten
// while it ran.
struct RemoteLogWriter::State {
  explicit State(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::shared_ptr<LogSender> sender;
  std::deque<LogMessage> ring;
  uint64_t first_seq = 0;  // sequence number of ring.front()

  std::stop_source stop;     // asks the flush thread to end
  std::stop_source stopped;  // raised by the flush thread when it has ended
  std::thread thread;

  void Flush() {
    std::vector<LogMessage> batch;
    std::shared_ptr<LogSender> to;
    uint64_t end_seq = 0;
    {
      std::lock_guard lock(mu);
      if (!sender || ring.empty()) return;
      batch.assign(ring.begin(), ring.end());
      end_seq = first_seq + ring.size();
      to = sender;
    }
    if (!to->SendLogs(batch)) return;  // kept; sent again with newer ones
    std::lock_guard lock(mu);
    while (!ring.empty() && first_seq < end_seq) {
      ring.pop_front();
      ++first_seq;
    }
    if (first_seq < end_seq) first_seq = end_seq;  // cannot happen: only the ring's tail grows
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
  auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return fmt::format("{}.{:03}Z", base, millis);
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}.{:03}{}{:02}:{:02}", base, millis, sign, off / 3600, (off % 3600) / 60);
}

RemoteLogWriter::RemoteLogWriter(std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(clock)), clock_(std::move(clock)) {
  state_->thread = std::thread([st = state_] { st->Run(); });
}

RemoteLogWriter::~RemoteLogWriter() { Stop(); }

void RemoteLogWriter::SetSender(std::shared_ptr<LogSender> sender) {
  std::lock_guard lock(state_->mu);
  state_->sender = std::move(sender);
}

void RemoteLogWriter::WriteLog(LogLevel level, std::string facility, std::string text) {
  LogMessage m;
  m.timestamp = FormatLogTimestamp(clock_->Now());
  m.level = level;
  m.facility = std::move(facility);
  m.text = std::move(text);
  m.recording_id = GetLogContextRecordingID();
  std::lock_guard lock(state_->mu);
  state_->ring.push_back(std::move(m));
  if (state_->ring.size() > RemoteLogBufferSize) {
    state_->ring.pop_front();
    ++state_->first_seq;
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
  std::lock_guard lock(state_->mu);
  return {state_->ring.begin(), state_->ring.end()};
}

std::shared_ptr<RemoteLogWriter> NewRemoteLogWriter(std::shared_ptr<Clock> clock) {
  return std::make_shared<RemoteLogWriter>(std::move(clock));
}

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

}  // namespace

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
  if (auto parsed = ParseLogLine(line)) {
    writer_->WriteLog(parsed->level, std::move(parsed->facility), std::move(parsed->text));
  }
  return line.size();
}

std::shared_ptr<RemoteLogInterceptor> NewRemoteLogInterceptor(std::shared_ptr<RemoteLogWriter> writer) {
  return std::make_shared<RemoteLogInterceptor>(std::move(writer));
}

}  // namespace qv::common
