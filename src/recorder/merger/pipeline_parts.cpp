/*
 * Supplies the steps and helper objects a recording pipeline is built from: start checks, stored
 * gains, fan-out of captured audio, failure reports and the indicator's stereo mix. A captured
 * block goes to a device's stages in turn; where one of them is an indicator input, the block is
 * queued per device, mixed with the other devices' audio and passed on to the signal checker. In
 * the other direction, a writer's give-up becomes a device error on the bus and, when it ends the
 * recording, a call of the fatal callback. The gain settings, the table of writing files and the
 * indicator feed each guard their state with a lock of their own.
 */
#include "recorder/merger/pipeline_parts.h"

#include <algorithm>
#include <filesystem>

#include "base/guard.h"
#include "base/log.h"
#include "base/process.h"
#include "recorder/merger/pipeline.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "recorder/writer/encoder/encoder.h"

namespace qv::recorder::merger {

double gainSettingsAdapter::GetDeviceGain(const std::string& deviceID) {
  std::shared_lock lock(mu_);
  auto it = deviceConfigs_.find(deviceID);
  // A stored gain of 0 or less counts as not set, so an entry without a usable gain gives 1.0
  // rather than silence.
  if (it != deviceConfigs_.end() && it->second.Gain > 0) return it->second.Gain;
  return 1.0;
}

Status gainSettingsAdapter::SetDeviceGain(const std::string& deviceID, double gain) {
  {
    // The inner block ends the lock before the callback runs, so a callback that reads the gain
    // back through GetDeviceGain does not deadlock.
    std::unique_lock lock(mu_);
    // A device without a stored config gets a new entry here.
    deviceConfigs_[deviceID].Gain = gain;
  }
  if (onGainUpdate_) onGainUpdate_(deviceID, gain);
  return Ok();
}

std::shared_ptr<gainSettingsAdapter> newGainSettingsAdapter(std::map<std::string, DeviceConfig> deviceConfigs,
                                                            GainUpdateCallback onGainUpdate,
                                                            bool micNoiseSuppression) {
  return std::make_shared<gainSettingsAdapter>(std::move(deviceConfigs), std::move(onGainUpdate),
                                               micNoiseSuppression);
}

writer::CodecType CodecForCodecsType(const std::string& codecsType) {
  return codecsType == "aac-h264" ? writer::CodecType("aac") : writer::CodecType("opus");
}

Status CheckFFmpegRuns(const std::function<Result<std::filesystem::path>()>& find) {
  auto program = find ? find() : writer::encoder::FindFFmpeg();
  if (!program) return Fail(program.error());
  auto proc = Process::Start(*program, {"-hide_banner", "-version"});
  if (!proc) return WrapFail(fmt::format("cannot run ffmpeg {}", program->string()), proc.error());
  auto clock = SystemClock();
  auto status = (*proc)->WaitFor(*clock, std::chrono::seconds(5));
  // No status within the limit means the process may still be running; it is killed so that a
  // hanging ffmpeg is not left behind.
  if (!status) {
    (*proc)->Kill();
    return Failf("ffmpeg {} did not answer -version within 5s", program->string());
  }
  if (!status->Success()) return Failf("ffmpeg {} does not run: {}", program->string(), status->Text());
  return Ok();
}

deviceFeed::deviceFeed(const std::string& tag, const std::string& deviceID,
                       std::vector<std::shared_ptr<multi_record::DeviceDataSubscriber>> stages)
    : stages_(std::move(stages)), panicPrefix_(fmt::format("{} PANIC in device {} stage: ", tag, deviceID)) {}

void deviceFeed::OnAudioData(const multi_record::AudioData& data) {
  // The guard sits inside the loop, around one stage at a time, so the stages after a crashed one
  // still get this block.
  for (const auto& stage : stages_) RunGuarded(panicPrefix_, [&] { stage->OnAudioData(data); });
}

std::shared_ptr<multi_record::DeviceDataSubscriber> captureSubscriber(
    const std::string& tag, const std::string& deviceID,
    std::vector<std::shared_ptr<multi_record::DeviceDataSubscriber>> stages) {
  // Null entries go first, so callers can pass optional stages unchecked and the size tests below
  // count real ones only.
  std::erase(stages, nullptr);
  if (stages.empty()) return nullptr;
  // A lone stage is returned as it is, without deviceFeed's guard: what it throws reaches whoever
  // delivers the block.
  if (stages.size() == 1) return stages.front();
  return std::make_shared<deviceFeed>(tag, deviceID, std::move(stages));
}

std::shared_ptr<multi_record::MultiAudioRecorder> newPipelineRecorder(const PipelineDeps& deps) {
  return deps.newRecorder ? deps.newRecorder() : multi_record::NewMultiAudioRecorder(deps.capture);
}

std::shared_ptr<writer::MultiWriter> newPipelineWriter(const PipelineDeps& deps) {
  return deps.newWriter ? deps.newWriter() : writer::NewMultiWriter(deps.writer);
}

Status createSessionFolder(const std::string& folder) {
  std::error_code ec;
  // A folder that already exists is not an error, and missing parents are created too.
  std::filesystem::create_directories(folder, ec);
  if (ec) return WrapFail("failed to create session folder", Error(ec.message()));
  // The mode is set explicitly because a new directory's mode otherwise depends on the process's
  // umask. Only the last folder of the path is changed, and a failure here does not fail the
  // start.
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  return Ok();
}

Status checkFFmpeg(const PipelineDeps& deps) {
  return deps.checkFFmpeg ? deps.checkFFmpeg() : CheckFFmpegRuns(deps.writer.encoder.find_ffmpeg);
}

std::shared_ptr<vad::SignalChecker> newPipelineSignalChecker(const std::string& tag,
                                                             std::shared_ptr<service::eventbus::EventBus> bus,
                                                             const PipelineDeps& deps) {
  if (!bus) return nullptr;
  auto checker = vad::NewSignalChecker(std::move(bus), vad::SignalCheckerConfig{2, 200, 300}, deps.signalChecker);
  // Failing to make the checker is logged, not passed on: the caller gets null, just as without a
  // bus, and must handle it.
  if (!checker) {
    Logf("{} Failed to create SignalChecker: {}", tag, checker.error().Message());
    return nullptr;
  }
  return *checker;
}

multi_record::MultiAudioRecorderOptions recorderOptions(const PipelineOptions& options) {
  return {.DevicesWhiteList = options.DevicesWhiteList,
          .DevicesBlackList = options.DevicesBlackList,
          .DeviceConfigs = options.DeviceConfigs,
          .SessionStart = options.SessionStart};
}

void reportDeviceError(const std::string& tag, service::eventbus::EventBus* bus,
                       const multi_record::DeviceError& error, bool recordingStopped) {
  RunGuarded(fmt::format("{} PANIC in OnDeviceError: ", tag), [&] {
    const std::string cause = error.Err.Message().empty() ? std::string("unknown error") : error.Err.Message();
    Logf("{} OnDeviceError: device='{}' (ID={}), reason={}, err={}", tag, error.DeviceName, error.DeviceID,
         multi_record::DeviceErrorReasonText(error.Reason), error.Err.Message().empty() ? "<nil>" : cause);
    if (!bus) return;
    service::eventbus::Value payload = {{"deviceId", error.DeviceID},
                                        {"deviceName", error.DeviceName},
                                        {"reason", std::string(multi_record::DeviceErrorReasonText(error.Reason))},
                                        {"error", cause}};
    // Only write failures carry this key; for other reasons it is absent, not false.
    if (error.Reason == multi_record::DeviceErrorReason::WriteFailed) payload["recordingStopped"] = recordingStopped;
    bus->Publish("device:error", {payload});
  });
}

namespace {

// The writer knows only the file, so the filename stands in for both device ID and name. The event
// is published before `fatal` runs, and `fatal` gets the filename in front of the cause, as in
// "merged: disk full".
void reportWriterFailure(const std::string& tag, service::eventbus::EventBus* bus, const std::string& filename,
                         const Error& err, const std::function<void(const Error&)>& fatal) {
  reportDeviceError(tag, bus,
                    multi_record::DeviceError{.DeviceID = filename,
                                              .DeviceName = filename,
                                              .Reason = multi_record::DeviceErrorReason::WriteFailed,
                                              .Err = err},
                    /*recordingStopped=*/fatal != nullptr);
  if (fatal) fatal(Error(fmt::format("{}: {}", filename, err.Message())));
}

}  // namespace

writer::FatalErrorCallback writerFailureReport(const std::string& tag,
                                               std::shared_ptr<service::eventbus::EventBus> bus,
                                               std::function<void(const Error&)> fatal) {
  // The report holds its own copies of the tag, bus and callback, so it needs nothing of the
  // pipeline when the writer calls it.
  return [tag, bus = std::move(bus), fatal = std::move(fatal)](const std::string& filename, const Error& err) {
    reportWriterFailure(tag, bus.get(), filename, err, fatal);
  };
}

writer::FatalErrorCallback WritingFiles::Track(const std::string& deviceID) {
  uint64_t token = 0;
  {
    std::lock_guard lock(state_->mu);
    // A device announced again keeps its file, and the file its report.
    auto [it, added] = state_->writing.try_emplace(deviceID, state_->nextToken);
    if (added) ++state_->nextToken;
    token = it->second;
  }
  // Sharing the state keeps it alive for a report that outlives the WritingFiles object.
  return [st = state_, deviceID, token](const std::string& filename, const Error& err) {
    bool last = false;
    {
      std::lock_guard lock(st->mu);
      auto it = st->writing.find(deviceID);
      // The token tells a device's present file from an earlier one. If a device is tracked with
      // token 0, forgotten and tracked again with token 1, a late give-up carrying 0 leaves the
      // new entry alone.
      if (it != st->writing.end() && it->second == token) {
        st->writing.erase(it);
        // With files A and B writing, A's give-up leaves B, so `last` is false; B's then empties
        // the table and `last` is true. `ended` stays set, so the fatal error is raised at most
        // once.
        last = st->writing.empty() && !st->ended;
        st->ended = st->ended || last;
      }
    }
    Logf("{} File {} of device {} gave up; {}", st->tag, filename, deviceID,
         last ? "no file of the recording is written any more" : "other files still write");
    // Runs after the lock is released, so a fatal callback may call Forget or Track without
    // deadlocking.
    reportWriterFailure(st->tag, st->bus.get(), filename, err, last ? st->fatal : nullptr);
  };
}

// Emptying the table this way raises no fatal error; only a give-up does.
void WritingFiles::Forget(const std::string& deviceID) {
  std::lock_guard lock(state_->mu);
  state_->writing.erase(deviceID);
}

// Ties one device's blocks to its lane by ID. It shares ownership of the feed, so the feed lives
// as long as a subscribed input.
class IndicatorFeed::input final : public multi_record::DeviceDataSubscriber {
 public:
  input(std::shared_ptr<IndicatorFeed> feed, std::string deviceID) : feed_(std::move(feed)), deviceID_(std::move(deviceID)) {}
  void OnAudioData(const multi_record::AudioData& data) override {
    feed_->push(deviceID_, multi_record::SamplesOf(data.Samples));
  }

 private:
  const std::shared_ptr<IndicatorFeed> feed_;
  const std::string deviceID_;
};

std::shared_ptr<multi_record::DeviceDataSubscriber> IndicatorFeed::AddDevice(const std::string& deviceID,
                                                                             bool isMic) {
  std::lock_guard lock(mu_);
  // Adding a known device again drops its pending samples. A new lane starts empty and so holds
  // back output until it delivers or the lag limit is passed.
  lanes_[deviceID] = lane{.isMic = isMic, .pending = {}};
  return std::make_shared<input>(shared_from_this(), deviceID);
}

void IndicatorFeed::RemoveDevice(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  lanes_.erase(deviceID);
}

void IndicatorFeed::push(const std::string& deviceID, std::span<const float> samples) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(deviceID);
  // Blocks arriving after RemoveDevice are dropped here.
  if (it == lanes_.end() || samples.empty()) return;
  it->second.pending.insert(it->second.pending.end(), samples.begin(), samples.end());
  // Normally the shortest lane decides how much goes out. With one lane at 24480 frames and
  // another at 0, the limit of 24000 is passed and 24480 - 12000 = 12480 frames go out, leaving
  // 12000 pending in the longer lane.
  size_t least = SIZE_MAX;
  size_t most = 0;
  for (const auto& [id, l] : lanes_) {
    least = std::min(least, l.pending.size());
    most = std::max(most, l.pending.size());
  }
  // Every device has delivered this far; or one is so far behind that it
  // counts as silent for the rest.
  const size_t frames = most > kMaxLagFrames ? most - kMaxLagFrames / 2 : least;
  if (frames > 0) emitLocked(frames);
}

void IndicatorFeed::emitLocked(size_t frames) {
  std::vector<float> stereo(frames * 2, 0.0f);
  for (auto& [id, l] : lanes_) {
    // A lane shorter than `frames` gives what it has; the rest of its share stays at the zeros the
    // buffer began with.
    const size_t n = std::min(frames, l.pending.size());
    const size_t side = l.isMic ? 0 : 1;
    // Samples are interleaved: frame 3 of a microphone adds to index 6, of a system-sound device
    // to index 7.
    for (size_t i = 0; i < n; ++i) stereo[2 * i + side] += l.pending[i];
    l.pending.erase(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Summed devices can exceed full scale: two microphones at 0.7 give 1.4, cut to 1.0.
  for (float& s : stereo) s = std::clamp(s, -1.0f, 1.0f);
  multi_record::AudioData block;
  block.DeviceID = "indicator";
  block.Position = position_;
  block.SampleRate = 48000;
  block.Channels = 2;
  block.Samples = multi_record::MakeSampleBlock(std::move(stereo));
  // Advanced after the block took its position, which is therefore the index of its first frame;
  // blocks follow each other without gaps.
  position_ += static_cast<int64_t>(frames);
  // Under the feed's lock so blocks reach the indicator in order; the
  // indicator never calls back into the feed.
  RunGuarded("[PANIC] IndicatorFeed: ", [&] { checker_->OnAudioData(block); });
}

}  // namespace qv::recorder::merger
