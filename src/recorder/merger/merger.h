// The timeline merger: the meeting point of the merged recording.
//
// It keeps one mono 48 kHz ring of 5 s per capture device (a source), all
// addressed in frames since the session start, knows which microphone and
// which system-sound source are active (the selectors tell it), and every
// 20 ms lets its LeftRightMerger produce the next stereo block (left: active
// microphone, right: active system-sound source) for its subscribers, the
// mixed file's writer and the speech indicator.
//
// Sources: AddSource returns the stage into which the device's mono 48 kHz
// converter writes. A source's first block lies at its own Position on the
// session timeline (where the device captured it, in 48 kHz frames from the
// session start), wherever the stream is when it arrives, and so does every
// block after it: a source that resumes after a stall lands where its audio
// belongs, and silence fills only the frames the stream had to pass. A source that has delivered nothing yet is a
// silent input that holds nothing up. A source is deleted at the first step
// at least 200 ms after RemoveSource, unless it was added again meanwhile
// (the new source stays). A source added under the id of the active
// microphone or system-sound source becomes that channel's input at once.
//
// Hand-off: the 20 ms task produces blocks under the merger's lock and puts
// them on a delivery queue; a delivery task hands them to the subscribers in
// order, outside every lock. A subscriber that blocks (an encoder write may
// wait up to 5 s) therefore costs no tick: the stream keeps pace with the
// sources, and the blocks wait in the queue. Overflow rule: while the queue
// holds deliveryQueueLimitFrames (30 s of audio) or more, the stream does not
// advance; the sources' rings keep gathering for another 5 s, and the stream
// catches up (up to 500 ms a tick) once the subscribers take blocks again.
// Only a subscriber stuck longer than both together loses input: frames
// overwritten before they were read become silence and the fatal-error
// callback hears of it once.
//
// Stop: the task drains what the active sources still hold into the queue,
// the delivery task hands out every queued block, and Stop returns.
//
// Threads: the 20 ms task and the delivery task are stepped tasks of the
// processing scheduler the merger is given, the one that steps the capture
// session's device listeners, so the merged stream costs no thread and no
// wake-up of its own: the 20 ms task takes every other 10 ms pass, the
// delivery task hands out what is queued at every pass, right after it. A
// subscriber that blocks holds up only the delivery task, which the
// scheduler's watchdog moves to a lane of its own. Stop runs the drain and
// the last deliveries on its own thread. Without a scheduler both tasks run
// on threads of the merger's own. The
// fatal-error callback runs on the 20 ms task with the merger's lock held: it
// must not call into the merger. Neither a subscriber nor the callback may
// call Stop. Device tasks write into their sources without the merger's lock
// (the ring serialises its own writes); only a source's first block takes it
// once, to hand the merger the source's ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/merger/left_right_merger.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/multi_record/processing_scheduler.h"
#include "recorder/vad/selector_subscribers.h"

namespace qv::recorder::merger {

using multi_record::SessionStartTime;

class Merger : public vad::VADMicSelectorSubscriber, public vad::MonSelectorSubscriber {
 public:
  static constexpr int mergerSampleRate = 48000;
  static constexpr int blockDurationMs = 20;
  static constexpr int64_t blockSize = 960;
  static constexpr double sourceBufferSeconds = 5.0;
  static constexpr Duration deletionDelay = std::chrono::milliseconds(200);
  static constexpr int drainLimitBlocks = 1000;
  static constexpr int64_t deliveryQueueLimitFrames = 30 * 48000;

  // The stage that receives the device's mono 48 kHz blocks, positioned on
  // the session timeline. Adding does not make the source active.
  virtual std::shared_ptr<multi_record::DeviceDataSubscriber> AddSource(const std::string& deviceID,
                                                                        bool isLoopback) = 0;
  // Marks the source for deletion in 200 ms; an active source stops being
  // active at once. Unknown ids are ignored.
  virtual void RemoveSource(const std::string& deviceID) = 0;
  // The callback for lost input; set it before Start.
  virtual void SetOnFatalError(FatalErrorCallback callback) = 0;
  // Starts ticking on the session's timeline; a running merger ignores it.
  virtual qv::Status Start(const SessionStartTime& sessionStartTime) = 0;
  // Drains, hands out everything queued, ends both tasks. Idempotent.
  virtual void Stop() = 0;
  virtual void Subscribe(std::shared_ptr<multi_record::DeviceDataSubscriber> subscriber) = 0;
  virtual void Unsubscribe(const std::shared_ptr<multi_record::DeviceDataSubscriber>& subscriber) = 0;
};

// An idle merger with no sources and no subscribers, reading `clock`; its
// tasks are stepped by `scheduler` (a period of 10 ms), or by threads of its
// own when that is null.
std::shared_ptr<Merger> NewMerger(std::shared_ptr<Clock> clock = SystemClock(),
                                  std::shared_ptr<multi_record::ProcessingScheduler> scheduler = nullptr);

}  // namespace qv::recorder::merger
