#include "base/log.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace qv {
namespace {

class StderrOutput final : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Constant-initialised, so usable from any static constructor or destructor.
constinit std::mutex output_lock;

std::shared_ptr<LogOutput>& CurrentOutput() {
  static std::shared_ptr<LogOutput> out = std::make_shared<StderrOutput>();
  return out;
}

// A line being built on the caller's stack; longer lines spill to the heap.
using LineBuffer = fmt::memory_buffer;

// Writes the local date and time of `t` as a line shows it; its length.
size_t WriteLocalDateTime(std::time_t t, char (&text)[32]) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
}

// The local date and time of the second a thread last logged in. Formatting
// the time is most of a line's cost and lines come in bursts, so each thread
// keeps the text of its last second. The text depends on the time-zone rules
// too: it is kept with the zone that tzset last installed and computed anew
// when that changes.
struct StampCache {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  long zone_offset = 0;
  int zone_dst = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  char text[32] = {};
  size_t size = 0;

  bool SameZone() const {
    return zone_offset == ::timezone && zone_dst == ::daylight && zone_names[0] == ::tzname[0] &&
           zone_names[1] == ::tzname[1];
  }
};

void AppendLocalDateTime(std::chrono::system_clock::time_point when, LineBuffer& out) {
  thread_local StampCache cache;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != cache.second || !cache.SameZone()) {
    cache.size = WriteLocalDateTime(t, cache.text);
    // Read after localtime_r, which installs the zone on its first use.
    cache.zone_offset = ::timezone;
    cache.zone_dst = ::daylight;
    cache.zone_names[0] = ::tzname[0];
    cache.zone_names[1] = ::tzname[1];
    cache.second = t;
  }
  out.append(cache.text, cache.text + cache.size);
}

// The wall clock at the resolution of the kernel's tick (a few ms at most):
// a line shows whole seconds, and this read is several times cheaper than a
// precise one.
std::chrono::system_clock::time_point CoarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

void StartLine(std::chrono::system_clock::time_point when, LineBuffer& line) {
  AppendLocalDateTime(when, line);
  line.push_back(' ');
}

void TerminateLine(LineBuffer& line) {
  if (line[line.size() - 1] != '\n') line.push_back('\n');
}

void EndLine(LineBuffer& line) {
  TerminateLine(line);
  std::lock_guard lock(LogOutputLock());
  CurrentOutput()->WriteLine(std::string_view(line.data(), line.size()));
}

// A format whose every field is a plain "{}", split at its fields, so that a
// line formats its arguments without parsing the format again. Reading a
// format is about a third of what fmt spends on a typical line, and a thread
// logs through few formats. Anything else (escaped braces, indices,
// widths or precisions, long formats, many fields) is left to fmt as a whole.
struct SplitFormat {
  static constexpr size_t kMaxText = 192;
  static constexpr size_t kMaxFields = 16;

  uint16_t size = 0;
  bool plain = false;  // only "{}" fields; else fmt formats it
  uint8_t fields = 0;
  uint16_t field_at[kMaxFields] = {};  // where each "{}" stands in text
  char text[kMaxText] = {};

  bool Holds(fmt::string_view format) const {
    return size == format.size() && std::memcmp(text, format.data(), size) == 0;
  }

  // Keeps `format` (kMaxText characters at most) and finds its fields.
  void Split(fmt::string_view format) {
    size = static_cast<uint16_t>(format.size());
    std::memcpy(text, format.data(), format.size());
    fields = 0;
    plain = true;
    for (size_t i = 0; i < size && plain; ++i) {
      if (text[i] == '}') {
        plain = false;  // an escaped or stray closing brace
      } else if (text[i] == '{') {
        plain = i + 1 < size && text[i + 1] == '}' && fields < kMaxFields;
        if (plain) field_at[fields++] = static_cast<uint16_t>(i++);
      }
    }
  }

  // Appends the formatted text, as fmt would write it; false, with nothing
  // appended, when a field has no argument (fmt reports that).
  bool FormatTo(fmt::format_args args, LineBuffer& out) const {
    for (int k = 0; k < fields; ++k) {
      if (!args.get(k)) return false;
    }
    size_t from = 0;
    for (int k = 0; k < fields; ++k) {
      out.append(text + from, text + field_at[k]);
      const auto arg = args.get(k);
      fmt::vformat_to(fmt::appender(out), "{}", fmt::format_args(&arg, 1));
      from = field_at[k] + 2u;
    }
    out.append(text + from, text + size);
    return true;
  }
};

// The formats a thread used last, by where their text lies.
SplitFormat* SplitFormatOf(fmt::string_view format) {
  static constexpr size_t kSlots = 8;
  thread_local SplitFormat slots[kSlots];
  if (format.size() > SplitFormat::kMaxText) return nullptr;
  const auto where = reinterpret_cast<uintptr_t>(format.data());
  SplitFormat& slot = slots[(where ^ (where >> 7) ^ format.size()) % kSlots];
  if (!slot.Holds(format)) slot.Split(format);
  return &slot;
}

}  // namespace

std::mutex& LogOutputLock() { return output_lock; }

std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output) {
  if (!output) output = std::make_shared<StderrOutput>();
  std::lock_guard lock(LogOutputLock());
  std::swap(CurrentOutput(), output);
  return output;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point when) {
  char text[32];
  const size_t n = WriteLocalDateTime(std::chrono::system_clock::to_time_t(when), text);
  return std::string(text, n);
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  LineBuffer line;
  StartLine(when, line);
  line.append(message.data(), message.data() + message.size());
  TerminateLine(line);
  return fmt::to_string(line);
}

void Log(std::string_view message) {
  LineBuffer line;
  StartLine(CoarseNow(), line);
  line.append(message.data(), message.data() + message.size());
  EndLine(line);
}

void LogFormatted(fmt::string_view format, fmt::format_args args) {
  LineBuffer line;
  StartLine(CoarseNow(), line);
  const SplitFormat* split = SplitFormatOf(format);
  if (split == nullptr || !split->plain || !split->FormatTo(args, line)) {
    fmt::vformat_to(fmt::appender(line), format, args);
  }
  EndLine(line);
}

}  // namespace qv
