#include "recorder/uploader/audio_priority_controller.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::uploader {

SpeedTracker::SpeedTracker(int64_t window_ms, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), window_ms_(window_ms) {
  samples_.reserve(64);
}

void SpeedTracker::AddSample(int64_t bytes_uploaded) {
  std::unique_lock lock(mu_);
  const Duration now = clock_->Monotonic();
  samples_.push_back({now, bytes_uploaded});
  const Duration cutoff = now - std::chrono::milliseconds(window_ms_);
  auto first_recent =
      std::find_if(samples_.begin(), samples_.end(), [&](const SpeedSample& s) { return s.timestamp > cutoff; });
  if (first_recent == samples_.end()) {
    samples_.erase(samples_.begin(), samples_.end() - 1);
  } else {
    samples_.erase(samples_.begin(), first_recent);
  }
}

double SpeedTracker::GetAverageSpeed() const {
  std::shared_lock lock(mu_);
  if (samples_.size() < 2) return 0;
  const SpeedSample& first = samples_.front();
  const SpeedSample& last = samples_.back();
  const double span = std::chrono::duration<double>(last.timestamp - first.timestamp).count();
  const int64_t gained = last.bytes - first.bytes;
  if (span < 0.1 || gained < 0) return 0;
  return static_cast<double>(gained) / span;
}

std::string FormatBacklog(double seconds) {
  if (seconds <= 0) return "audio caught up";
  if (seconds < 0.1) return "audio backlog <0.1s";
  return "audio backlog " + FormatFixed(seconds, 1) + "s";
}

AudioPriorityController::AudioPriorityController(double pause_threshold_sec, double resume_threshold_sec,
                                                 std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()),
      pause_threshold_sec_(pause_threshold_sec),
      resume_threshold_sec_(resume_threshold_sec) {}

AudioPriorityController::~AudioPriorityController() {
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

std::shared_ptr<AudioPriorityController> NewAudioPriorityController(double pause_threshold_sec,
                                                                    double resume_threshold_sec,
                                                                    std::shared_ptr<Clock> clock) {
  return std::make_shared<AudioPriorityController>(pause_threshold_sec, resume_threshold_sec, std::move(clock));
}

void AudioPriorityController::Start() {
  {
    std::lock_guard lock(task_mu_);
    if (task_.joinable()) return;
    task_ = std::jthread([this](std::stop_token stop) { MonitorLoop(stop); });
  }
  Logf("[AudioPriorityController] Started (pause threshold: {}s, resume threshold: {}s)",
       FormatFixed(pause_threshold_sec_, 1), FormatFixed(resume_threshold_sec_, 1));
}

void AudioPriorityController::Stop() {
  {
    std::lock_guard lock(task_mu_);
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
  Log("[AudioPriorityController] Stopped");
}

void AudioPriorityController::MonitorLoop(std::stop_token stop) {
  RunGuarded("[PANIC] AudioPriorityController monitorLoop panic: ", [&] {
    auto ticker = clock_->NewTicker(check_interval_);
    while (ticker->Wait(stop)) CheckAndAdjust();
  });
}

void AudioPriorityController::AddFile(const std::string& filename, const std::string& file_type,
                                      std::shared_ptr<UploadControl> uploader) {
  std::unique_lock lock(mu_);
  if (file_type == "audio") {
    audio_files_[filename] =
        TrackedAudioFile{std::move(uploader), std::make_unique<SpeedTracker>(speed_window_ms_, clock_), filename};
    Logf("[AudioPriorityController] Added audio file: {}", filename);
  } else if (file_type == "video") {
    std::shared_ptr<UploadControl>& entry = video_files_[filename];
    entry = std::move(uploader);
    Logf("[AudioPriorityController] Added video file: {}", filename);
    if (video_paused_ && entry) {
      entry->Pause();
      Logf("[AudioPriorityController] Paused new video file: {} (audio backlog exists)", filename);
    }
  }
}

void AudioPriorityController::RemoveFile(const std::string& filename) {
  std::unique_lock lock(mu_);
  if (audio_files_.erase(filename) > 0) Logf("[AudioPriorityController] Removed audio file: {}", filename);
  if (video_files_.erase(filename) > 0) Logf("[AudioPriorityController] Removed video file: {}", filename);
}

bool AudioPriorityController::IsVideoPaused() const {
  std::shared_lock lock(mu_);
  return video_paused_;
}

void AudioPriorityController::CheckAndAdjust() {
  std::unique_lock lock(mu_);
  if (audio_files_.empty()) {
    if (video_paused_ && !video_files_.empty()) ResumeAllVideoLocked("no audio files");
    return;
  }
  if (video_files_.empty()) return;

  double max_time_to_upload = 0;
  std::string max_file;
  for (auto& [name, tracked] : audio_files_) {
    if (!tracked.uploader) continue;
    tracked.speed_tracker->AddSample(tracked.uploader->GetProgress());
    const int64_t pending = tracked.uploader->GetPendingBytes();
    if (pending <= 0) continue;
    const double speed = tracked.speed_tracker->GetAverageSpeed();
    if (speed > 0) {
      const double time = static_cast<double>(pending) / speed;
      if (time > max_time_to_upload) {
        max_time_to_upload = time;
        max_file = name;
      }
    } else {
      max_time_to_upload = pause_threshold_sec_ + 1;
      max_file = name;
    }
  }

  if (max_time_to_upload > pause_threshold_sec_ && !video_paused_) {
    PauseAllVideoLocked(max_file, max_time_to_upload);
  } else if (max_time_to_upload < resume_threshold_sec_ && video_paused_) {
    ResumeAllVideoLocked(FormatBacklog(max_time_to_upload));
  }
}

void AudioPriorityController::PauseAllVideoLocked(const std::string& audio_file, double backlog_sec) {
  for (auto& [name, uploader] : video_files_) {
    if (!uploader) continue;
    uploader->Pause();
    Logf("[AudioPriorityController] Paused video: {}", name);
  }
  video_paused_ = true;
  Logf("[AudioPriorityController] Video uploads PAUSED - audio backlog {}s (file: {})", FormatFixed(backlog_sec, 1),
       audio_file);
}

void AudioPriorityController::ResumeAllVideoLocked(const std::string& reason) {
  for (auto& [name, uploader] : video_files_) {
    if (!uploader) continue;
    uploader->Resume();
    Logf("[AudioPriorityController] Resumed video: {}", name);
  }
  video_paused_ = false;
  Logf("[AudioPriorityController] Video uploads RESUMED - {}", reason);
}

}  // namespace qv::recorder::uploader
