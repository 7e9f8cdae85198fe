#include "recorder/writer/audio_writer.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::recorder::writer {
namespace {

using namespace std::chrono_literals;

constexpr Duration kSizeMonitorPeriod = 100ms;
constexpr int64_t kLoggedEncodeErrors = 5;

// The writer whose encoder is being called on this thread, if any.
thread_local const AudioWriter* t_encoding_writer = nullptr;

Duration DurationOf(int64_t samples, int channels, int rate) {
  if (channels <= 0 || rate <= 0) return Duration::zero();
  // frames * 1e9 / rate, without the product overflowing.
  const int64_t frames = samples / channels;
  return Duration(frames / rate * 1000000000 + frames % rate * 1000000000 / rate);
}

}  // namespace

std::shared_ptr<AudioWriter> NewAudioWriter(FileInfo info, CodecType codec,
                                            std::shared_ptr<info::RecordingInfoManager> rim,
                                            int64_t on_device_start_time_ms, FatalErrorCallback on_fatal_error,
                                            WriterEnv env, std::optional<WallTime> timeline_origin) {
  const bool merged = info.DeviceID == "merged";
  info::UploaderFileInfo upload_info{
      .filename = info.FileName,
      .file_type = "audio",
      .on_device_start_time_ms = on_device_start_time_ms,
      .recognition_mode_for_audio = merged ? "independent_channels" : "single_source",
      .device_name = merged ? "merged" : info.DeviceName,
  };
  auto enc = encoder::NewEncoder(codec, info.Channels, info.SampleRate, info.FilePath, env.encoder);
  std::shared_ptr<AudioWriter> writer(
      new AudioWriter(std::move(info), std::move(rim), std::move(upload_info), std::move(on_fatal_error), env,
                      timeline_origin));
  writer->encoder_ = std::move(enc);
  if (auto* with_callback = dynamic_cast<encoder::EncoderWithFatalCallback*>(writer->encoder_.get())) {
    // The encoder lives inside the writer and is closed before it goes.
    with_callback->SetOnFatalError([w = writer.get()](const Error& err) { w->OnEncoderFatal(err); });
  }
  auto ticker = writer->clock_->NewTicker(kSizeMonitorPeriod);
  writer->size_monitor_ = std::jthread([w = writer.get(), t = std::move(ticker)](std::stop_token stop) {
    RunGuarded("[PANIC] AudioWriter size monitor: ", [&] {
      while (t->Wait(stop)) w->RunSizeMonitor();
    });
  });
  const FileInfo& fi = writer->file_info_;
  Logf("[AudioWriter] Created: {} (device={}, channels={}, sampleRate={})", fi.FileName, fi.DeviceID, fi.Channels,
       fi.SampleRate);
  return writer;
}

AudioWriter::AudioWriter(FileInfo info, std::shared_ptr<info::RecordingInfoManager> rim,
                         info::UploaderFileInfo upload_info, FatalErrorCallback on_fatal, WriterEnv env,
                         std::optional<WallTime> timeline_origin)
    : file_info_(std::move(info)),
      rim_(std::move(rim)),
      upload_info_(std::move(upload_info)),
      on_fatal_error_(std::move(on_fatal)),
      clock_(env.clock ? std::move(env.clock) : SystemClock()),
      timeline_origin_(timeline_origin),
      start_time_ms_(upload_info_.on_device_start_time_ms) {}

AudioWriter::~AudioWriter() {
  size_monitor_.request_stop();
  if (size_monitor_.joinable()) size_monitor_.join();
  // First, while everything its threads may touch still exists: an encoder
  // still running is killed by its own destruction.
  encoder_.reset();
}

void AudioWriter::OnAudioData(const multi_record::AudioData& data) {
  RunGuarded(fmt::format("[AudioWriter] PANIC in writeAudio for device {}: ", file_info_.DeviceID),
             [&] { WriteAudio(data); });
  std::optional<Error> fatal;
  {
    std::lock_guard lock(fatal_mu_);
    fatal.swap(pending_fatal_);
  }
  if (fatal) HandleFatal(*fatal);
}

void AudioWriter::WriteAudio(const multi_record::AudioData& data) {
  const auto samples = multi_record::SamplesOf(data.Samples);
  if (samples.empty()) return;
  std::lock_guard lock(encoder_mu_);
  if (closed_) return;
  if (!start_placed_.load(std::memory_order_relaxed)) PlaceStart(data);
  frame_count_.fetch_add(static_cast<int64_t>(samples.size()));
  t_encoding_writer = this;
  Status st = encoder_->Encode(samples);
  t_encoding_writer = nullptr;
  if (!registered_.load()) RegisterIfCreated();
  if (st) return;
  const int64_t n = encode_errors_.fetch_add(1) + 1;
  if (n <= kLoggedEncodeErrors) {
    Logf("[AudioWriter] Encode error for device {}: {} (error #{})", file_info_.DeviceID, st.error(), n);
  } else if (n == kLoggedEncodeErrors + 1) {
    Logf("[AudioWriter] Encode error for device {}: suppressing further errors", file_info_.DeviceID);
  }
}

void AudioWriter::PlaceStart(const multi_record::AudioData& data) {
  const int rate = data.SampleRate > 0 ? data.SampleRate : file_info_.SampleRate;
  if (timeline_origin_ && rate > 0) {
    // origin + Position / rate, without the product overflowing.
    const int64_t pos = std::max<int64_t>(data.Position, 0);
    const Duration offset(pos / rate * 1000000000 + pos % rate * 1000000000 / rate);
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>((*timeline_origin_ + offset).time_since_epoch());
    start_time_ms_.store(at.count(), std::memory_order_relaxed);
  }
  start_placed_.store(true, std::memory_order_release);
}

void AudioWriter::RegisterIfCreated() {
  if (!rim_) return;
  std::lock_guard lock(register_mu_);
  if (registered_.load()) return;
  // Registered once ffmpeg has written to the file: a device that never
  // delivers, or whose ffmpeg never got going or was ended before it wrote
  // anything, leaves no entry that the upload would wait for or send empty.
  if (!start_placed_.load(std::memory_order_acquire)) return;
  if (auto size = FileSizeOnDisk(); !size || *size == 0) return;
  info::UploaderFileInfo upload_info = upload_info_;
  upload_info.on_device_start_time_ms = start_time_ms_.load(std::memory_order_relaxed);
  rim_->AddFile(upload_info);
  registered_ = true;
  Logf("[AudioWriter] Added file to RecordingInfo: {}", file_info_.FileName);
  if (failed_.load()) TakeOutOfRecording();
}

void AudioWriter::OnEncoderFatal(const Error& err) {
  Logf("[AudioWriter] Encoder fatal error for {}: {}", file_info_.FileName, err);
  if (t_encoding_writer == this) {
    std::lock_guard lock(fatal_mu_);
    pending_fatal_ = err;
    return;
  }
  HandleFatal(err);
}

void AudioWriter::TakeOutOfRecording() {
  // The file will not grow any more: the recording and its upload go on
  // without waiting for it; the upload sends what the file holds.
  rim_->SetFileRecordingInProgress(file_info_.FileName, false);
  Logf("[AudioWriter] {} no longer grows (encoder failed); the recording goes on without it", file_info_.FileName);
}

void AudioWriter::HandleFatal(const Error& err) {
  if (rim_) {
    std::lock_guard lock(register_mu_);
    failed_ = true;
    if (registered_.load()) TakeOutOfRecording();
  }
  if (on_fatal_error_) {
    RunGuarded("[PANIC] AudioWriter fatal error callback: ", [&] { on_fatal_error_(file_info_.FileName, err); });
  }
}

void AudioWriter::RemoveEmptyFile() {
  // ffmpeg made the file but ended (or was ended) before it wrote a byte:
  // there is nothing in it to keep or to send.
  if (FileSizeOnDisk() != std::optional<int64_t>(0)) return;
  std::error_code ec;
  if (std::filesystem::remove(file_info_.FilePath, ec)) Logf("[AudioWriter] {} holds no audio: removed", file_info_.FileName);
}

std::optional<int64_t> AudioWriter::FileSizeOnDisk() const {
  struct stat st {};
  if (::stat(file_info_.FilePath.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void AudioWriter::RunSizeMonitor() {
  if (!rim_) return;
  if (!registered_.load()) RegisterIfCreated();
  auto size = FileSizeOnDisk();
  if (size && registered_.load()) rim_->UpdateFileSize(file_info_.FileName, *size);
}

std::optional<FileInfo> AudioWriter::CloseWithTimeout(Duration timeout) {
  {
    std::lock_guard lock(encoder_mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
  }
  size_monitor_.request_stop();
  if (size_monitor_.joinable()) size_monitor_.join();

  Status st = Ok();
  if (timeout <= Duration::zero()) {
    st = encoder_->Close();
  } else {
    Logf("[AudioWriter] Closing encoder with timeout {}: {}", FormatDuration(timeout), file_info_.FileName);
    st = encoder_->CloseWithTimeout(timeout);
  }
  if (!st) Logf("[AudioWriter] Encoder close error: {}", st.error());

  if (!registered_.load()) RegisterIfCreated();
  FileInfo out = file_info_;
  out.FileSize = FileSizeOnDisk().value_or(0);
  if (out.FileSize == 0 && !registered_.load()) RemoveEmptyFile();
  out.FrameCount = frame_count_.load();
  out.Duration = DurationOf(out.FrameCount, out.Channels, out.SampleRate);
  if (rim_ && registered_.load()) {
    rim_->UpdateFileSize(out.FileName, out.FileSize);
    rim_->UpdateFrameCount(out.FileName, out.FrameCount);
    rim_->SetFileRecordingInProgress(out.FileName, false);
    Logf("[AudioWriter] Updated RecordingInfo: filename={}, size={}, frameCount={}", out.FileName, out.FileSize,
         out.FrameCount);
  }
  Logf("[AudioWriter] Closed: {} (size={}, frameCount={}, duration={})", out.FileName, out.FileSize, out.FrameCount,
       FormatDuration(out.Duration));
  return out;
}

}  // namespace qv::recorder::writer
