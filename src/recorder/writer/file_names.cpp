/*
 * Builds the names of a session's audio files from the arguments alone, without state or a look at
 * the disk. generateFilename joins the formatted time, the device kind, the sanitised name and the
 * extension. Uniqueness is the caller's part: MultiWriter tries WithSuffix with rising numbers
 * until a name is free.
 */
#include "recorder/writer/file_names.h"

#include <fmt/format.h>

#include "recorder/writer/encoder/encoder.h"

namespace qv::recorder::writer {

std::string getFileExtension(std::string_view codec) {
  if (codec == encoder::CodecAAC) return "m4a";
  if (codec == encoder::CodecOpus) return "ogg";
  return std::string(codec);
}

std::string sanitizeDeviceName(std::string_view name) {
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // Each byte that is not allowed becomes '_'; since runs of '_' collapse,
  // a multi-byte character gives one '_' just as it would whole.
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const char next = allowed(c) ? static_cast<char>(c) : '_';
    // Looks at the last byte written, so a replaced byte also merges with a real '_': "a_/b" gives
    // "a_b".
    if (next == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(next);
  }
  const auto first = out.find_first_not_of('_');
  // Without this, substr would throw on npos.
  if (first == std::string::npos) return "device";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string formatRelativeTime(Duration elapsed) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  // Hours alone do not wrap: 3723004 ms gives 01-02-03-004.
  return fmt::format("{:02d}-{:02d}-{:02d}-{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string generateFilename(Duration elapsed, std::string_view codec, const multi_record::DeviceInfo& device) {
  const std::string ext = getFileExtension(codec);
  if (device.DeviceID == "merged") return fmt::format("merged.{}", ext);
  return fmt::format("{}_{}_{}.{}", formatRelativeTime(elapsed), device.IsLoopback ? "monitor" : "mic",
                     sanitizeDeviceName(device.Name), ext);
}

std::string WithSuffix(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".ogg" becomes ".ogg_2".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, n);
  return fmt::format("{}_{}{}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace qv::recorder::writer
