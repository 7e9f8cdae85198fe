/*
 * Passes the guards' calls straight to the recorder's session manager, with no lock, check or
 * state of its own. The manager must not be null, since each method dereferences it.
 */
#include "app/module/recording_manager_adapter.h"

#include "recorder/recording_manager.h"

namespace qv::app::module {

RecordingManagerAdapter::RecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager)
    : manager_(std::move(manager)) {}

bool RecordingManagerAdapter::IsRecording() { return manager_->IsRecording(); }

int64_t RecordingManagerAdapter::CurrentRecordingID() { return manager_->GetCurrentRecordingID(); }
Result<bool> RecordingManagerAdapter::StopRecordingAt(int64_t recordingID, int64_t endTimeMs) {
  // The id goes along so that a late stop cannot end a newer recording.
  return manager_->EndRecordingFor(recordingID, endTimeMs);
}

bool RecordingManagerAdapter::HasSpeechIndicator() { return manager_->HasSpeechIndicator(); }

std::shared_ptr<RecordingManager> NewRecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager) {
  return std::make_shared<RecordingManagerAdapter>(std::move(manager));
}

}  // namespace qv::app::module
