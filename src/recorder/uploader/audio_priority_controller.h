// Keeps a recording's audio uploads ahead of its video uploads.
//
// Five times a second the controller estimates how many seconds the audio
// uploads need to catch up (unread bytes over the recent confirmed speed) and
// pauses every video upload of the recording while that backlog exceeds the
// pause threshold, resuming them once it falls below the resume threshold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "recorder/uploader/file_uploader.h"

namespace qv::recorder::uploader {

using namespace std::chrono_literals;

inline constexpr Duration kPriorityCheckInterval = 200ms;
inline constexpr int64_t kSpeedWindowMs = 3000;

struct SpeedSample {
  Duration timestamp{};  // monotonic
  int64_t bytes = 0;
};

// Confirmed-byte samples of one upload over a sliding window.
class SpeedTracker {
 public:
  SpeedTracker(int64_t window_ms, std::shared_ptr<Clock> clock);

  void AddSample(int64_t bytes_uploaded);
  // Bytes per second between the oldest and the newest sample; 0 with fewer
  // than two samples, a span under 0.1 s or no gain.
  double GetAverageSpeed() const;

 private:
  const std::shared_ptr<Clock> clock_;
  const int64_t window_ms_;
  mutable std::shared_mutex mu_;
  std::vector<SpeedSample> samples_;
};

// "audio caught up" for 0 or less, "audio backlog <0.1s" below 0.1, else
// "audio backlog %.1fs".
std::string FormatBacklog(double seconds);

class AudioPriorityController {
 public:
  // Prefer NewAudioPriorityController.
  AudioPriorityController(double pause_threshold_sec, double resume_threshold_sec, std::shared_ptr<Clock> clock);
  ~AudioPriorityController();

  AudioPriorityController(const AudioPriorityController&) = delete;
  AudioPriorityController& operator=(const AudioPriorityController&) = delete;

  void Start();
  // Ends the checks and waits for the task. Paused video uploads stay paused.
  void Stop();

  // Tracks "audio" files and governs "video" files; other types are ignored.
  void AddFile(const std::string& filename, const std::string& file_type, std::shared_ptr<UploadControl> uploader);
  void RemoveFile(const std::string& filename);
  bool IsVideoPaused() const;

 private:
  struct TrackedAudioFile {
    std::shared_ptr<UploadControl> uploader;
    std::unique_ptr<SpeedTracker> speed_tracker;
    std::string filename;
  };

  void MonitorLoop(std::stop_token stop);
  void CheckAndAdjust();
  void PauseAllVideoLocked(const std::string& audio_file, double backlog_sec);
  void ResumeAllVideoLocked(const std::string& reason);

  const std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, TrackedAudioFile> audio_files_;
  std::map<std::string, std::shared_ptr<UploadControl>> video_files_;
  bool video_paused_ = false;
  const double pause_threshold_sec_;
  const double resume_threshold_sec_;
  const Duration check_interval_ = kPriorityCheckInterval;
  const int64_t speed_window_ms_ = kSpeedWindowMs;

  std::mutex task_mu_;
  std::jthread task_;
};

std::shared_ptr<AudioPriorityController> NewAudioPriorityController(double pause_threshold_sec,
                                                                    double resume_threshold_sec,
                                                                    std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::uploader
