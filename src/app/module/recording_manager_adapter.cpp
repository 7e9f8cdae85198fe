#include "app/module/recording_manager_adapter.h"

#include "recorder/recording_manager.h"

namespace qv::app::module {

RecordingManagerAdapter::RecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager)
    : manager_(std::move(manager)) {}

bool RecordingManagerAdapter::IsRecording() { return manager_->IsRecording(); }

Result<bool> RecordingManagerAdapter::StopRecordingAt(int64_t endTimeMs) {
  if (manager_->GetCurrentRecordingID() == 0) return false;
  if (auto st = manager_->StopRecordingAt(endTimeMs); !st) return Fail(st.error());
  return true;
}

bool RecordingManagerAdapter::HasSpeechIndicator() {
  if (!manager_->IsRecording()) return false;
  auto pipeline = manager_->GetPipeline();
  return pipeline && pipeline->GetSignalChecker() != nullptr;
}

std::shared_ptr<RecordingManager> NewRecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager) {
  return std::make_shared<RecordingManagerAdapter>(std::move(manager));
}

}  // namespace qv::app::module
