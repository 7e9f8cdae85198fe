// The set of audio files of one recording session.
//
// A MultiWriter names each file, makes one AudioWriter per device id (the
// mixed stream is the device "merged"), closes a writer in the background
// when its device goes away, and closes the rest at Stop. Two devices that
// would get the same name (same kind and name, same millisecond) get distinct
// files: the later one's name carries "_2", "_3", ...
#pragma once

#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/writer/audio_writer.h"

namespace qv::recorder::writer {

class MultiWriter {
 public:
  virtual ~MultiWriter() = default;
  // The device's writer (the existing one when it has one), or null when
  // not started.
  virtual std::shared_ptr<multi_record::DeviceDataSubscriber> AddDevice(const multi_record::DeviceInfo& device) = 0;
  // Closes the device's writer in the background (5 s limit); closes that
  // have ended are joined then.
  virtual void RemoveDevice(const std::string& device_id) = 0;
  // Background closes not joined yet.
  virtual size_t BackgroundCloseThreads() { return 0; }
  // For writers created after the call.
  virtual void SetOnFatalError(FatalErrorCallback callback) = 0;
  // The moment the blocks' positions count from (their session timeline's
  // frame 0); each file is registered with the moment its first block lies
  // at. Start sets it to the time of the Start; a call after Start holds for
  // writers created after it, and their names count from it too.
  virtual void SetTimelineOrigin(WallTime origin) = 0;
  // Errors: "recording already active", "sessionPath is required".
  virtual Status Start(const std::string& session_path, CodecType codec,
                       std::shared_ptr<info::RecordingInfoManager> rim) = 0;
  // Waits for background closes, then closes every writer. Error: "no
  // active recording".
  virtual Status Stop() = 0;
};

std::shared_ptr<MultiWriter> NewMultiWriter(WriterEnv env = {});

}  // namespace qv::recorder::writer
