/*
 * Keeps one speech detector per registered microphone and picks as active the one with the most
 * voiced frames in its recent history. Audio passed to ProcessAudio goes to that microphone's
 * detector, whose frame reports come back synchronously on the same thread and update the counts.
 * The first choice waits until every registered microphone has reported enough frames; later ones
 * need a silent active microphone and a minimum interval. One mutex guards the changing state, and
 * it is released before audio is delivered, a detector is closed or a selector listener is called,
 * because each of these can lead back into the selector.
 */
#include "recorder/vad/vad_mic_selector.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::vad {

namespace {

// voiceHistory is a ring whose next slot to overwrite is voiceHistoryIndex, and voiceCount must
// equal the number of true slots in it. consecutiveSilenceFrames advances only while the
// microphone is the active one.
struct micEntry {
  std::string id;
  std::shared_ptr<VADDetector> detector;
  std::array<bool, micVoiceHistoryFrames> voiceHistory{};
  int voiceHistoryIndex = 0;
  int voiceCount = 0;
  int consecutiveSilenceFrames = 0;
  int framesReceived = 0;
};

// One change of the active microphone, told to the listeners once the lock
// is released.
struct notification {
  std::string id;
  std::string reason;
};

class vadMicSelector final : public VADMicSelector,
                             public std::enable_shared_from_this<vadMicSelector> {
 public:
  // A zero or negative interval selects the default. A missing clock or detector factory is
  // replaced by the real one, so tests can supply their own.
  vadMicSelector(const VADMicSelectorConfig& config, const VADParams& params, VADMicSelectorDeps deps)
      : vadParams_(params),
        minSwitchInterval_(std::chrono::milliseconds(
            config.MinSwitchIntervalMs > 0 ? config.MinSwitchIntervalMs : defaultMinSwitchIntervalMs)),
        clock_(deps.clock ? std::move(deps.clock) : qv::SystemClock()),
        newDetector_(std::move(deps.newDetector)) {
    if (!newDetector_) {
      newDetector_ = [](const std::string& id, int rate, int channels, const VADParams& p) {
        return vad_detector::NewVADDetector(id, rate, channels, p);
      };
    }
  }

  // The selector listens to its own detectors through this, so that a
  // detector does not keep the selector alive.
  class selfSubscriber final : public VADEventSubscriber {
   public:
    explicit selfSubscriber(std::weak_ptr<vadMicSelector> owner) : owner_(std::move(owner)) {}
    void OnVADFrame(const VADFrameData& frame) override {
      // The lock keeps the selector alive for the length of this call; once it is gone, frames are
      // dropped.
      if (auto owner = owner_.lock()) owner->onVADFrame(frame);
    }
    void OnVADSegmentEnd(const std::string&, int64_t) override {}
    void OnVADSegmentStart(const std::string&, int64_t) override {}

   private:
    std::weak_ptr<vadMicSelector> owner_;
  };

  void Close() override {
    std::vector<std::shared_ptr<VADDetector>> detectors;
    {
      std::unique_lock lock(mu_);
      // The detectors are moved out and closed after the lock is released: Close flushes held
      // audio and may report frames, and onVADFrame locks mu_ again. Those late frames find no
      // entry and are ignored.
      for (auto& entry : microphones_) detectors.push_back(std::move(entry.detector));
      microphones_.clear();
    }
    for (auto& detector : detectors) {
      detector->Close();
      qv::Logf("[VADMicSelector] Closed detector: {}", detector->DeviceID());
    }
  }

  std::string GetActiveMicrophone() override {
    std::shared_lock lock(mu_);
    return activeMicID_;
  }

  void ProcessAudio(const std::string& deviceID, const multi_record::AudioData& data) override {
    std::shared_ptr<VADDetector> detector;
    {
      std::shared_lock lock(mu_);
      // The copied pointer keeps the detector alive if the microphone is unregistered meanwhile.
      // Delivery happens outside the lock because the resulting frames take mu_ exclusively on
      // this same thread.
      if (const auto* entry = find(deviceID)) detector = entry->detector;
    }
    if (detector) detector->OnAudioData(data);
  }

  qv::Status RegisterMicrophone(const std::string& deviceID, int sampleRate, int channels) override {
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      // Registering a known id succeeds and keeps its existing detector, even if the rate or
      // channel count differs.
      if (find(deviceID)) return qv::Ok();
      auto detector = newDetector_(deviceID, sampleRate, channels, vadParams_);
      if (!detector) return std::unexpected(detector.error());
      (*detector)->Subscribe(std::make_shared<selfSubscriber>(weak_from_this()));
      // Listeners that subscribed before this microphone existed are attached here;
      // SubscribeToVADEvents covers the opposite order.
      for (const auto& listener : vadSubscribers_) (*detector)->Subscribe(listener);
      micEntry entry;
      entry.id = deviceID;
      entry.detector = std::move(*detector);
      microphones_.push_back(std::move(entry));
      qv::Logf("[VADMicSelector] Registered: {} (rate={}, ch={})", deviceID, sampleRate, channels);
      // The active id is empty after the initial selection when the active microphone was removed
      // with no other left. The newcomer is then taken at once, without waiting for frames.
      if (initialSelectionDone_ && activeMicID_.empty()) {
        makeActive(microphones_.back());
        qv::Logf("[VADMicSelector] Auto-selected after recovery: {}", deviceID);
        note = notification{deviceID, "recovery"};
      }
    }
    // notify locks mu_ itself and the mutex is not recursive, so this has to follow the block
    // above.
    if (note) notify(*note);
    return qv::Ok();
  }

  void SubscribeToSelectorEvents(std::shared_ptr<VADMicSelectorSubscriber> subscriber) override {
    if (!subscriber) return;
    std::unique_lock lock(mu_);
    selectorSubscribers_.push_back(std::move(subscriber));
  }

  void SubscribeToVADEvents(std::shared_ptr<VADEventSubscriber> subscriber) override {
    if (!subscriber) return;
    std::unique_lock lock(mu_);
    // Storing the listener and attaching it to the present detectors under one exclusive lock
    // means a microphone registered concurrently gets it exactly once.
    vadSubscribers_.push_back(subscriber);
    for (auto& entry : microphones_) entry.detector->Subscribe(subscriber);
  }

  void UnregisterMicrophone(const std::string& deviceID) override {
    std::shared_ptr<VADDetector> removed;
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      auto it = std::find_if(microphones_.begin(), microphones_.end(),
                             [&](const micEntry& e) { return e.id == deviceID; });
      if (it == microphones_.end()) return;
      removed = std::move(it->detector);
      microphones_.erase(it);
      if (activeMicID_ == deviceID) {
        activeMicID_.clear();
        // The entry is already erased, so the removed microphone cannot be chosen again. This
        // replacement ignores the minimum interval and accepts a microphone without any voiced
        // frames.
        if (auto* best = mostVoiced()) {
          makeActive(*best);
          qv::Logf("[VADMicSelector] Switched to {} (device removed)", best->id);
          note = notification{best->id, "device removed"};
        }
      }
      qv::Logf("[VADMicSelector] Unregistered: {}", deviceID);
    }
    if (note) notify(*note);
    // Closed without the lock, since the flush may report frames that reach onVADFrame.
    removed->Close();
  }

 private:
  void onVADFrame(const VADFrameData& frame) {
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      auto* entry = find(frame.DeviceID);
      if (!entry) return;
      const bool voiced = frame.Probability >= 0.5f;
      entry->framesReceived++;
      bool& slot = entry->voiceHistory[static_cast<size_t>(entry->voiceHistoryIndex)];
      // Adds the new result and takes off the one it overwrites, so the ring is never recounted:
      // voiced over unvoiced gives +1, unvoiced over voiced gives -1, equal values give 0. It must
      // run before the slot is overwritten.
      entry->voiceCount += static_cast<int>(voiced) - static_cast<int>(slot);
      slot = voiced;
      entry->voiceHistoryIndex = (entry->voiceHistoryIndex + 1) % micVoiceHistoryFrames;
      if (!initialSelectionDone_) {
        note = tryInitialSelection();
      } else {
        if (entry->id == activeMicID_) {
          entry->consecutiveSilenceFrames = voiced ? 0 : entry->consecutiveSilenceFrames + 1;
        }
        // Runs for frames of every registered microphone, so a switch can be triggered by a frame
        // from an inactive one.
        note = trySwitch();
      }
    }
    if (note) notify(*note);
  }

  std::optional<notification> tryInitialSelection() {
    if (microphones_.empty()) return std::nullopt;
    for (const auto& entry : microphones_) {
      // One microphone short of frames holds back the choice for all of them.
      if (entry.framesReceived < initialSelectionFrames) return std::nullopt;
    }
    auto* best = mostVoiced();
    initialSelectionDone_ = true;
    // The list was found non-empty above, so best is not null. If no microphone has heard voice,
    // the first registered one wins.
    makeActive(*best);
    qv::Logf("[VADMicSelector] Initial selection: {}", best->id);
    return notification{best->id, "initial"};
  }

  std::optional<notification> trySwitch() {
    // With an interval of 2000 ms and the last change at 10.0 s, a frame at 11.9 s stops here and
    // one at 12.0 s goes on.
    if (lastSwitchTime_ && clock_->Monotonic() - *lastSwitchTime_ < minSwitchInterval_) {
      return std::nullopt;
    }
    auto* active = find(activeMicID_);
    if (!active || active->consecutiveSilenceFrames < micSilenceBeforeSwitchFrames) return std::nullopt;
    auto* best = mostVoiced();
    // The other microphone needs strictly more voiced frames: 5 against 5 stays, 6 against 5
    // switches.
    if (!best || best == active || best->voiceCount <= 0 || active->voiceCount >= best->voiceCount) {
      return std::nullopt;
    }
    // Copied because makeActive overwrites the id that the log line still needs.
    const std::string old = activeMicID_;
    makeActive(*best);
    qv::Logf("[VADMicSelector] Switched: {} -> {} ({})", old, best->id, "more voice activity");
    return notification{best->id, "more voice activity"};
  }

  // Every change of the active microphone restarts the minimum interval and
  // the new one's silence count, whatever caused it.
  void makeActive(micEntry& entry) {
    activeMicID_ = entry.id;
    entry.consecutiveSilenceFrames = 0;
    lastSwitchTime_ = clock_->Monotonic();
  }

  // The first microphone, in registration order, with the highest count.
  micEntry* mostVoiced() {
    micEntry* best = nullptr;
    for (auto& entry : microphones_) {
      if (!best || entry.voiceCount > best->voiceCount) best = &entry;
    }
    return best;
  }

  micEntry* find(const std::string& id) {
    // An empty id stands for no active microphone, so looking up activeMicID_ before any selection
    // gives null.
    if (id.empty()) return nullptr;
    for (auto& entry : microphones_) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }

  void notify(const notification& note) {
    std::vector<std::shared_ptr<VADMicSelectorSubscriber>> subscribers;
    {
      std::shared_lock lock(mu_);
      // Calling from a copy, without the lock, lets a listener query the selector or add a
      // subscriber from its callback.
      subscribers = selectorSubscribers_;
    }
    for (const auto& s : subscribers) {
      qv::RunGuarded("[PANIC] VADMicSelector OnActiveMicrophoneChanged panic: ",
                     [&] { s->OnActiveMicrophoneChanged(note.id, note.reason); });
    }
  }

  std::shared_mutex mu_;
  const VADParams vadParams_;
  std::vector<micEntry> microphones_;
  std::string activeMicID_;
  // Empty until the first makeActive, and measured on the monotonic clock so that wall-clock
  // changes do not affect the interval.
  std::optional<qv::Duration> lastSwitchTime_;
  const qv::Duration minSwitchInterval_;
  bool initialSelectionDone_ = false;
  std::vector<std::shared_ptr<VADEventSubscriber>> vadSubscribers_;
  std::vector<std::shared_ptr<VADMicSelectorSubscriber>> selectorSubscribers_;
  const std::shared_ptr<qv::Clock> clock_;
  VADDetectorFactory newDetector_;
};

}  // namespace

std::shared_ptr<VADMicSelector> NewVADMicSelector(const VADMicSelectorConfig& config,
                                                  const VADParams& params, VADMicSelectorDeps deps) {
  // Shared ownership is required: RegisterMicrophone passes weak_from_this() to the detectors, and
  // without it that pointer would be empty and frames would be lost.
  return std::make_shared<vadMicSelector>(config, params, std::move(deps));
}

}  // namespace qv::recorder::vad
