/*
 * Finds the recording id for a log line in the thread's own tag first and in an atomic
 * process-wide default second.
 */
#include "common/log_context.h"

#include <atomic>

namespace qv::common {
namespace {

thread_local std::optional<int64_t> t_recording_id;
std::atomic<int64_t> g_default_recording_id{0};

}  // namespace

void SetLogContextRecordingID(int64_t id) { t_recording_id = id; }

std::optional<int64_t> GetLogContextRecordingID() {
  // A tag of 0 is still a tag and hides the default; only for the default does 0 mean none.
  if (t_recording_id) return t_recording_id;
  int64_t def = g_default_recording_id.load(std::memory_order_relaxed);
  if (def != 0) return def;
  return std::nullopt;
}

void ClearLogContext() { t_recording_id.reset(); }

void SetDefaultRecordingID(int64_t id) { g_default_recording_id.store(id, std::memory_order_relaxed); }

}  // namespace qv::common
