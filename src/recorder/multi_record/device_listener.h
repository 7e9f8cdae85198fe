// One open capture device on the session timeline.
//
// A DeviceListener opens a device through the capture backend, places every
// packet in a 2.5 s ring by the device's hardware position (ring frame 0 is the
// first frame of the device's first packet), and every 10 ms hands the next
// stretch of the ring to its data subscribers as one AudioData block whose
// Position is on the session timeline. Until its first subscriber comes the
// reader keeps up to the last second unread, so a chain connected on the
// first data still gets the device's first blocks. It fills holes with silence, inserts
// silence when the device falls behind the clock, and reports a stall to its
// owner when the position jumps backwards or more than 2 s forwards, when the
// device clock drifts more than 50 ms from the clock (measured on the
// earliest arrivals of 3 s windows, so late packets are no drift), or when
// more than 300 ms of silence had to be inserted within a second in which the
// device delivered less than that. The reader waits as long as the device's
// packets have lately been late (at most 1 s) before it inserts silence. A
// listener never restarts itself and is never started twice.
//
// Threads: the backend's capture thread (the packet callback, which also
// places the first packet on the timeline), one first-data task (the owner's
// first-data callback), the processing task (a step every 10 ms on the
// session's processing scheduler; the last step on the thread that stops the
// listener), and the owner's threads (Start, Stop, Subscribe, Unsubscribe).
// The stall callback runs on the capture thread or the processing task (on
// the stopping thread for the last step) and the first-data
// callback on the first-data task: both must return without waiting for
// anything (hand the report to a task of the owner's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/copy_on_write.h"
#include "base/task_group.h"
#include "recorder/common/ring_buffer.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/multi_record/listener_timeline.h"
#include "recorder/multi_record/processing_scheduler.h"
#include "recorder/platform/backend.h"

namespace qv::recorder::multi_record {

// Takes the device id.
using ListenerCallback = std::function<void(const std::string& deviceID)>;

class DeviceListener final : private SteppedTask {
 public:
  // The open runs on a task of `reaper` (the process's reaper when null), so
  // that an open abandoned after its time-out holds up nobody. The
  // processing steps run on `scheduler`, shared by the listeners of one
  // capture session (one of the listener's own when null).
  DeviceListener(std::shared_ptr<platform::AudioBackend> backend, SessionStartTime sessionStart,
                 DeviceInfo info, std::shared_ptr<Clock> clock, TaskGroup* reaper = nullptr,
                 std::shared_ptr<ProcessingScheduler> scheduler = nullptr);
  // Stops the listener and waits for its capture, processing and first-data
  // threads; never for an open still running in the backend.
  ~DeviceListener();
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;

  int64_t ID() const { return dlid_; }
  const std::string& DeviceID() const { return deviceID_; }
  // The device as admitted, with its start values once the first data came.
  DeviceInfo Info() const;

  // Binds the owner's callbacks; call before Start.
  void SetCallbacks(ListenerCallback onFirstData, ListenerCallback onStall);

  // Opens and starts the device (waits at most 3 s for the open).
  Status Start();
  // Stops capture and processing and waits for both; idempotent. A listener
  // stopped before or during Start never runs: a Start waiting for its open
  // returns at once with "device listener stopped" and leaves the open to
  // finish (and close its device) on its own.
  void Stop();

  void Subscribe(std::shared_ptr<DeviceDataSubscriber> subscriber);
  // Removes every entry that is this subscriber.
  void Unsubscribe(const std::shared_ptr<DeviceDataSubscriber>& subscriber);

  // True while an open that timed out is still running in the backend.
  bool OpenPending() const;
  // True between a successful Start and Stop.
  bool Running() const;

 private:
  bool Stopped() const;
  struct OpenSlot;

  void OnPacket(std::span<const float> samples, WallTime timestamp, int64_t hwPos);
  void StoreAtPosition(std::span<const float> samples, int64_t frames, int64_t hwPos);
  bool CheckGap(int64_t pos, int64_t frames);
  void CheckDrift(int64_t pos, int64_t frames, Duration now);
  void NoteLateness(int64_t ringBufferPos, Duration now);
  void HandleFirstData(int64_t chunkFrames, Duration elapsed, int64_t hwPos);
  void ReportStall();

  // One processing step under the processing task's guard; false once a
  // step crashed (the task has ended).
  bool Step() override;
  void ProcessStep();
  void LogStats();
  double SessionSeconds() const;

  struct TimingWindow {
    Duration min{};
    Duration max{};
    Duration total{};
    int64_t count = 0;
    bool open = false;
    Duration started{};
  };
  void AddTiming(TimingWindow& w, Duration took, Duration limit, const char* what);

  // Guards running_, stopped_, device_, start values in info_ and currentPosition_.
  mutable std::shared_mutex mu_;
  const int64_t dlid_;
  const std::string deviceID_;
  DeviceInfo info_;
  const std::shared_ptr<platform::AudioBackend> backend_;
  const std::shared_ptr<Clock> clock_;
  const SessionStartTime session_;
  const int rate_;
  const int channels_;
  const std::string subscriberPanicPrefix_;
  const std::string processingPanicPrefix_;
  std::shared_ptr<platform::PlatformDevice> device_;
  int64_t currentPosition_ = 0;
  CopyOnWriteList<DeviceDataSubscriber> subscribers_;
  std::atomic<bool> firstDataReceived_{false};
  std::atomic<bool> firstDataStarted_{false};
  // Set by the first Subscribe; until then the reader holds its place.
  std::atomic<bool> subscribed_{false};
  std::unique_ptr<common::AudioRingBuffer> ring_;
  ListenerCallback onFirstData_;
  ListenerCallback onStall_;
  bool running_ = false;
  bool stopped_ = false;

  // Written by the first-data step under mu_ before firstDataReceived_ is set.
  int64_t firstHwPosition_ = -1;
  int64_t expectedHwPosition_ = 0;
  bool hwPositionValid_ = false;
  double startListeningTime_ = 0;

  // Capture thread only.
  HwPosMode hwPosMode_{};
  int hwPosCallbackCount_ = 0;
  int64_t prevHwPosition_ = 0;
  int64_t prevNumFrames_ = 0;
  Duration lastGapLogTime_{};
  int64_t cumulativeGapSamples_ = 0;
  bool gapLogInitialized_ = false;
  DriftEstimator drift_;
  bool driftStallTriggered_ = false;
  Duration latenessWindowStart_{};
  bool latenessWindowOpen_ = false;
  int64_t writePosStuckCount_ = 0;
  TimingWindow callbackTiming_;

  // Processing task only.
  int64_t lastReadPos_ = 0;
  Duration lastSkipLogTime_{};
  int64_t cumulativeSkipSamples_ = 0;
  Duration lastSkipStallCheckTime_{};
  int64_t skipStallSamples_ = 0;
  bool skipStallTriggered_ = false;
  bool statsInitialized_ = false;
  TimingWindow processingTiming_;

  // How late the device's packets arrive (frames behind the clock of a
  // packet's first frame), the largest of the current and the previous
  // window: written by the capture thread, read by the processing task.
  std::atomic<int64_t> latenessCur_{0};
  std::atomic<int64_t> latenessPrev_{0};
  // Frames stored since the processing task's skip window opened.
  std::atomic<int64_t> skipWindowReceived_{0};

  std::atomic<int64_t> diagReceivedFrames_{0};
  std::atomic<int64_t> diagProcessedFrames_{0};
  std::atomic<int64_t> diagSkippedFrames_{0};
  std::atomic<int64_t> diagLastLogTime_{0};
  std::atomic<int64_t> diagLastReadPos_{0};

  TaskGroup* const reaper_;
  std::shared_ptr<OpenSlot> openSlot_;
  std::jthread firstDataThread_;
  const std::shared_ptr<ProcessingScheduler> scheduler_;
  // Serialises Stop's joins with a concurrent Stop.
  std::mutex stopMu_;
};

// A new idle listener with the next process-wide number.
std::shared_ptr<DeviceListener> NewDeviceListener(std::shared_ptr<platform::AudioBackend> backend,
                                                  SessionStartTime sessionStart, DeviceInfo info,
                                                  std::shared_ptr<Clock> clock = SystemClock(),
                                                  TaskGroup* reaper = nullptr,
                                                  std::shared_ptr<ProcessingScheduler> scheduler = nullptr);

}  // namespace qv::recorder::multi_record
