/*
 * Keeps the loudest of several registered monitor streams active, judged by short-term RMS levels.
 * Each audio block is folded into its device's running fragment, finished fragments fill a ring of
 * levels, and after each accepted block the rings are compared to decide on a switch. A device
 * must be registered before its audio counts; the first one registered into an empty list becomes
 * active at once. All state sits behind one shared mutex, and subscribers are called only after it
 * is released.
 */
#include "recorder/vad/mon_selector.h"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::vad {

namespace {

struct monEntry {
  std::string id;
  int sampleRate = 0;
  int channels = 0;
  // Ring of fragment levels that starts as zeros, so slots not yet filled count as silence in both
  // the average and the comparison.
  std::array<float, monCompareFragments> rmsHistory{};
  int rmsHistoryIndex = 0;
  // Squares and count of the unfinished fragment; they carry over between blocks, so block size
  // need not match fragment length.
  double sumSquares = 0;
  int64_t sampleCount = 0;

  float average() const {
    float sum = 0;
    for (float level : rmsHistory) sum += level;
    return sum / monCompareFragments;
  }
};

struct notification {
  std::string id;
  std::string reason;
};

class monSelector final : public MonSelector {
 public:
  monSelector(const MonSelectorConfig& config, std::shared_ptr<qv::Clock> clock)
      : minSwitchInterval_(std::chrono::milliseconds(config.MinSwitchIntervalMs > 0
                                                         ? config.MinSwitchIntervalMs
                                                         : defaultMonMinSwitchIntervalMs)),
        clock_(clock ? std::move(clock) : qv::SystemClock()) {}

  // Dropping the entries and setting the flag turns later audio, registrations and removals into
  // no-ops, while the last active ID stays readable.
  void Close() override {
    std::unique_lock lock(mu_);
    closed_ = true;
    monitors_.clear();
    qv::Log("[MonSelector] Closed");
  }

  std::string GetActiveMonitor() override {
    std::shared_lock lock(mu_);
    return activeMonitorID_;
  }

  void ProcessAudio(const std::string& deviceID, const multi_record::AudioData& data) override {
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      auto* entry = find(deviceID);
      if (!entry) return;
      // Zero in the block means the format is not stated and the registered one applies. A stated
      // mismatch drops the block, since fragment length and channel layout come from the entry.
      if ((data.SampleRate != 0 && data.SampleRate != entry->sampleRate) ||
          (data.Channels != 0 && data.Channels != entry->channels)) {
        return;
      }
      const auto samples = common::SamplesOf(data.Samples);
      // The floor of 1 keeps a fragment from having zero length when the registered rate is very
      // low or zero.
      const int64_t fragment = std::max<int64_t>(1, static_cast<int64_t>(entry->sampleRate) *
                                                        monFragmentDurationMs / 1000);
      const int channels = std::max(1, entry->channels);
      if (channels == 1) {
        addMonoLocked(*entry, samples, fragment);
      } else {
        // Channels are averaged into one value before squaring, so 0.5 and 0.3 count as 0.4, and
        // opposite signals cancel out. The loop condition leaves out an incomplete last frame.
        for (size_t i = 0; i + static_cast<size_t>(channels) <= samples.size();
             i += static_cast<size_t>(channels)) {
          double sum = 0;
          for (int c = 0; c < channels; ++c) sum += samples[i + static_cast<size_t>(c)];
          double value = sum / channels;
          // A broken sample counts as silence rather than poisoning ten fragments.
          if (!std::isfinite(value)) value = 0;
          entry->sumSquares += value * value;
          if (++entry->sampleCount >= fragment) commitFragmentLocked(*entry);
        }
      }
      note = trySwitchLocked();
    }
    if (note) notify(*note);
  }

  qv::Status RegisterMonitor(const std::string& deviceID, int sampleRate, int channels) override {
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      if (closed_ || find(deviceID)) return qv::Ok();
      // Must be read before the push below, which makes the list non-empty.
      const bool wasEmpty = monitors_.empty();
      monEntry entry;
      entry.id = deviceID;
      entry.sampleRate = sampleRate;
      entry.channels = channels;
      monitors_.push_back(std::move(entry));
      if (wasEmpty) {
        activeMonitorID_ = deviceID;
        qv::Logf("[MonSelector] Initial active: {}", deviceID);
        note = notification{deviceID, "initial"};
      }
      qv::Logf("[MonSelector] Registered: {} (rate={}, ch={})", deviceID, sampleRate, channels);
    }
    if (note) notify(*note);
    return qv::Ok();
  }

  void SubscribeToSelectorEvents(std::shared_ptr<MonSelectorSubscriber> subscriber) override {
    if (!subscriber) return;
    std::unique_lock lock(mu_);
    subscribers_.push_back(std::move(subscriber));
  }

  void UnregisterMonitor(const std::string& deviceID) override {
    std::optional<notification> note;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      auto it = std::find_if(monitors_.begin(), monitors_.end(),
                             [&](const monEntry& e) { return e.id == deviceID; });
      if (it == monitors_.end()) return;
      monitors_.erase(it);
      if (activeMonitorID_ == deviceID) {
        // Removal of the active device picks a successor at once, ignoring the 1.1 margin and the
        // minimum interval. Equal averages keep the earlier registered device. With no device left
        // the ID stays empty, nobody is notified, and the next registration becomes the initial
        // one.
        activeMonitorID_.clear();
        monEntry* best = nullptr;
        for (auto& entry : monitors_) {
          if (!best || entry.average() > best->average()) best = &entry;
        }
        if (best) {
          activeMonitorID_ = best->id;
          // Restarts the interval, so a loudness switch cannot follow right after this forced one.
          lastSwitchTime_ = clock_->Monotonic();
          qv::Logf("[MonSelector] Switched to {} (device removed)", best->id);
          note = notification{best->id, "device removed"};
        }
      }
      qv::Logf("[MonSelector] Unregistered: {}", deviceID);
    }
    if (note) notify(*note);
  }

 private:
  // The mono form of the loop above, a fragment's run at a time: the squares
  // are added in sample order, as one sample at a time adds them.
  static void addMonoLocked(monEntry& entry, std::span<const float> samples, int64_t fragment) {
    while (!samples.empty()) {
      // Caps the run at the fragment's end. With a fragment of 4800, 4000 samples already counted
      // and 1000 arriving, 800 complete the fragment and 200 start the next.
      const size_t run =
          std::min(samples.size(), static_cast<size_t>(std::max<int64_t>(1, fragment - entry.sampleCount)));
      double sum = entry.sumSquares;
      for (const float sample : samples.first(run)) {
        const double value = std::isfinite(sample) ? static_cast<double>(sample) : 0.0;
        sum += value * value;
      }
      entry.sumSquares = sum;
      entry.sampleCount += static_cast<int64_t>(run);
      if (entry.sampleCount >= fragment) commitFragmentLocked(entry);
      samples = samples.subspan(run);
    }
  }

  // Stores the RMS over the oldest slot and starts a new fragment. Callers have counted at least
  // one sample, so the division is sound.
  static void commitFragmentLocked(monEntry& entry) {
    entry.rmsHistory[static_cast<size_t>(entry.rmsHistoryIndex)] =
        static_cast<float>(std::sqrt(entry.sumSquares / static_cast<double>(entry.sampleCount)));
    entry.rmsHistoryIndex = (entry.rmsHistoryIndex + 1) % monCompareFragments;
    entry.sumSquares = 0;
    entry.sampleCount = 0;
  }

  std::optional<notification> trySwitchLocked() {
    if (monitors_.size() < 2) return std::nullopt;
    // Empty until the first switch, so the initial choice does not delay a louder device.
    if (lastSwitchTime_ && clock_->Monotonic() - *lastSwitchTime_ < minSwitchInterval_) {
      return std::nullopt;
    }
    auto* active = find(activeMonitorID_);
    if (!active) return std::nullopt;
    monEntry* best = nullptr;
    float bestAvg = 0;
    for (auto& candidate : monitors_) {
      if (&candidate == active) continue;
      bool disqualified = false;
      bool allSilent = true;
      for (size_t i = 0; i < monCompareFragments; ++i) {
        const float mine = candidate.rmsHistory[i];
        const float theirs = active->rmsHistory[i];
        // Slots silent on both sides say nothing about which is louder, so they neither qualify
        // nor disqualify.
        if (mine == 0 && theirs == 0) continue;
        allSilent = false;
        // One failing slot rules the candidate out: against 0.10, a level of 0.12 passes and 0.105
        // does not. A silent active slot is beaten by any positive level.
        if (!(mine > 1.1f * theirs)) {
          disqualified = true;
          break;
        }
      }
      if (disqualified || allSilent) continue;
      const float avg = candidate.average();
      if (avg > bestAvg) {
        bestAvg = avg;
        best = &candidate;
      }
    }
    if (!best) return std::nullopt;
    const float oldAvg = active->average();
    // Used for the log only; 0.10 to 0.15 gives +50%, and a silent old device gives 0 to avoid
    // dividing by zero.
    const double increase = oldAvg > 0 ? (bestAvg - oldAvg) / oldAvg * 100.0 : 0.0;
    const std::string old = activeMonitorID_;
    activeMonitorID_ = best->id;
    lastSwitchTime_ = clock_->Monotonic();
    qv::Logf("[MonSelector] Switched: {} (avg={:.4f}) -> {} (avg={:.4f}), +{:.1f}%", old, oldAvg, best->id,
             bestAvg, increase);
    return notification{best->id, "louder source"};
  }

  // The pointer leads into the vector, so it holds only under the lock and until an entry is added
  // or removed.
  monEntry* find(const std::string& id) {
    if (id.empty()) return nullptr;
    for (auto& entry : monitors_) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }

  // Call without holding the lock. The list is copied so that a subscriber may call back into the
  // selector without deadlock, and the copied pointers keep subscribers alive meanwhile.
  void notify(const notification& note) {
    std::vector<std::shared_ptr<MonSelectorSubscriber>> subscribers;
    {
      std::shared_lock lock(mu_);
      subscribers = subscribers_;
    }
    for (const auto& s : subscribers) {
      qv::RunGuarded("[PANIC] MonSelector OnActiveMonitorChanged panic: ",
                     [&] { s->OnActiveMonitorChanged(note.id, note.reason); });
    }
  }

  std::shared_mutex mu_;
  std::vector<monEntry> monitors_;
  std::string activeMonitorID_;
  std::optional<qv::Duration> lastSwitchTime_;
  const qv::Duration minSwitchInterval_;
  std::vector<std::shared_ptr<MonSelectorSubscriber>> subscribers_;
  bool closed_ = false;
  const std::shared_ptr<qv::Clock> clock_;
};

}  // namespace

std::shared_ptr<MonSelector> NewMonSelector(const MonSelectorConfig& config, std::shared_ptr<qv::Clock> clock) {
  return std::make_shared<monSelector>(config, std::move(clock));
}

}  // namespace qv::recorder::vad
