// The per-task log context: the server recording id that tags shipped lines.
//
// A task (thread) tags itself with the recording it works for; lines it logs
// are shipped with that id. Untagged tasks fall back to the process-wide
// default id, which the status sync sets whenever a recording's server id
// becomes known. A thread that inherits work from another copies the tag
// explicitly (GetLogContextRecordingID on the parent, Set on the child).
#pragma once

#include <cstdint>
#include <optional>

namespace qv::common {

// Tags the calling thread with a server recording id (replacing an earlier tag).
void SetLogContextRecordingID(int64_t id);

// The calling thread's tag, else the default id when it is not 0, else none.
std::optional<int64_t> GetLogContextRecordingID();

// Removes the calling thread's tag.
void ClearLogContext();

// Stores the process-wide fallback id (0 = none).
void SetDefaultRecordingID(int64_t id);

}  // namespace qv::common
