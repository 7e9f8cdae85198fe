// The guards' view of the real session manager.
#pragma once

#include <memory>

#include "app/module/interfaces.h"

namespace qv::recorder {
class RecordingManager;
}

namespace qv::app::module {

class RecordingManagerAdapter final : public RecordingManager {
 public:
  explicit RecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager);

  bool IsRecording() override;
  int64_t CurrentRecordingID() override;
  // False when that recording was no longer running by the time the stop
  // got to it.
  Result<bool> StopRecordingAt(int64_t recordingID, int64_t endTimeMs) override;
  bool HasSpeechIndicator() override;

 private:
  std::shared_ptr<recorder::RecordingManager> manager_;
};

std::shared_ptr<RecordingManager> NewRecordingManagerAdapter(std::shared_ptr<recorder::RecordingManager> manager);

}  // namespace qv::app::module
