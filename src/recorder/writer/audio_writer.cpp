#include "recorder/writer/audio_writer.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "recorder/writer/file_names.h"

namespace qv::recorder::writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Duration kSizeMonitorPeriod = 100ms;
constexpr int64_t kLoggedEncodeErrors = 5;

Duration DurationOf(int64_t samples, int channels, int rate) {
  if (channels <= 0 || rate <= 0) return Duration::zero();
  // frames * 1e9 / rate, without the product overflowing.
  const int64_t frames = samples / channels;
  return Duration(frames / rate * 1000000000 + frames % rate * 1000000000 / rate);
}

// Samples in `d` of audio at the file's format (48 kHz stereo when it states
// none).
int64_t SamplesIn(const FileInfo& info, Duration d) {
  const int64_t rate = info.SampleRate > 0 ? info.SampleRate : 48000;
  const int64_t channels = info.Channels > 0 ? info.Channels : 2;
  return std::max<int64_t>(1, d.count() * rate / 1000000000 * channels);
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
  std::shared_ptr<AudioWriter> writer(new AudioWriter(std::move(info), std::move(codec), std::move(rim),
                                                      std::move(upload_info), std::move(on_fatal_error), env,
                                                      timeline_origin));
  AudioWriter* w = writer.get();
  w->segment_.info = w->file_info_;
  w->segment_.start_time_ms = on_device_start_time_ms;
  w->names_.push_back(w->file_info_.FileName);
  w->OpenEncoder(w->file_info_.FilePath);
  w->worker_ = std::jthread([w] {
    NameThisThread("qv-writer");
    w->RunQueue();
  });
  w->ticker_->Add(w);
  const FileInfo& fi = w->file_info_;
  Logf("[AudioWriter] Created: {} (device={}, channels={}, sampleRate={})", fi.FileName, fi.DeviceID, fi.Channels,
       fi.SampleRate);
  return writer;
}

AudioWriter::AudioWriter(FileInfo info, CodecType codec, std::shared_ptr<info::RecordingInfoManager> rim,
                         info::UploaderFileInfo upload_info, FatalErrorCallback on_fatal, WriterEnv env,
                         std::optional<WallTime> timeline_origin)
    : file_info_(std::move(info)),
      codec_(std::move(codec)),
      rim_(std::move(rim)),
      upload_info_(std::move(upload_info)),
      on_fatal_error_(std::move(on_fatal)),
      clock_(env.clock ? std::move(env.clock) : SystemClock()),
      encoder_env_(std::move(env.encoder)),
      timeline_origin_(timeline_origin),
      queue_limit_samples_(SamplesIn(file_info_, std::chrono::seconds(kQueueSeconds))),
      batch_samples_(SamplesIn(file_info_, kBatchAudio)),
      ticker_(env.ticker ? std::move(env.ticker) : std::make_shared<WriterTicker>(clock_)) {}

WriterTicker::WriterTicker(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

WriterTicker::~WriterTicker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WriterTicker::Add(AudioWriter* writer) {
  std::lock_guard thread_lock(thread_mu_);
  {
    std::lock_guard lock(mu_);
    writers_.push_back(writer);
  }
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, t = clock_->NewTicker(kSizeMonitorPeriod)](std::stop_token stop) {
    NameThisThread("qv-write-size");
    Run(stop, *t);
  });
}

void WriterTicker::Remove(AudioWriter* writer) {
  std::lock_guard thread_lock(thread_mu_);
  {
    std::lock_guard lock(mu_);
    std::erase(writers_, writer);
    if (!writers_.empty()) return;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WriterTicker::Run(std::stop_token stop, Ticker& ticker) {
  while (ticker.Wait(stop)) {
    std::lock_guard lock(mu_);
    for (AudioWriter* w : writers_) {
      RunGuarded("[PANIC] AudioWriter tick: ", [&] {
        w->SendOnTick();
        w->RunSizeMonitor();
      });
    }
  }
}

AudioWriter::~AudioWriter() {
  (void)AbandonQueue();
  StopThreads();
  // While everything its threads may touch still exists: an encoder still
  // running is killed by its own destruction.
  encoder_.reset();
}

std::vector<std::string> AudioWriter::FileNames() const {
  std::lock_guard lock(seg_mu_);
  return names_;
}

void AudioWriter::OnAudioData(const multi_record::AudioData& data) {
  const auto n = static_cast<int64_t>(multi_record::SamplesOf(data.Samples).size());
  if (n == 0) return;
  int64_t resumed_after = 0;
  bool started_dropping = false;
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return;
    if (!queue_.empty() && queued_samples_ + n > queue_limit_samples_) {
      dropped_samples_.fetch_add(n);
      dropped_in_run_ += n;
      started_dropping = !dropping_;
      dropping_ = true;
    } else {
      // A run of drops ends once the queue is down to half: a queue at its
      // limit takes a block now and then and would log every one.
      if (dropping_ && queued_samples_ + n <= queue_limit_samples_ / 2) {
        resumed_after = dropped_in_run_;
        dropping_ = false;
        dropped_in_run_ = 0;
      }
      if (queue_.empty()) oldest_queued_at_ = clock_->Monotonic();
      // Nobody is woken: the ticker looks at the queue on its tick.
      queue_.push_back(data);
      queued_samples_ += n;
    }
  }
  if (started_dropping) {
    Logf("[AudioWriter] {}: {}s of audio waiting for ffmpeg, dropping blocks until it catches up",
         file_info_.FileName, kQueueSeconds);
  } else if (resumed_after > 0) {
    Logf("[AudioWriter] {}: ffmpeg caught up; {} of audio was dropped", file_info_.FileName,
         FormatDuration(DurationOf(resumed_after, file_info_.Channels, file_info_.SampleRate)));
  }
}

void AudioWriter::RunQueue() {
  const std::string panic = fmt::format("[AudioWriter] PANIC in writeAudio for device {}: ", file_info_.DeviceID);
  Work work;
  while (TakeWork(work)) {
    RunGuarded(panic, [&] { EncodeBatch(work); });
  }
  drained_.request_stop();
}

bool AudioWriter::TakeWork(Work& work) {
  work.batch.clear();
  work.taken = 0;
  std::unique_lock lock(queue_mu_);
  while (true) {
    // From the close on the encoder stays the worker's, once the ticker is
    // done with a batch it may be writing.
    if (closed_ && !ticker_busy_) worker_turn_ = true;
    if (worker_turn_) {
      // First the batch the ticker could not finish: its bytes come before
      // the queue's.
      if (handed_) {
        work = std::move(*handed_);
        handed_.reset();
        return true;
      }
      if (abandon_) return false;
      if (!queue_.empty() && (closed_ || flush_ || queued_samples_ >= batch_samples_)) {
        // A batch of about kBatchAudio: a queue that has grown behind a slow
        // ffmpeg goes out in several, so a close's drain limit is looked at
        // between them.
        TakeBatchLocked(work.batch);
        return true;
      }
      if (closed_) return false;
      // Nothing ready: the ticker sends from here on.
      flush_ = false;
      worker_turn_ = false;
    }
    queue_cv_.wait(lock);
  }
}

void AudioWriter::TakeBatchLocked(std::vector<multi_record::AudioData>& batch) {
  int64_t taken = 0;
  while (!queue_.empty() && taken < batch_samples_) {
    taken += static_cast<int64_t>(multi_record::SamplesOf(queue_.front().Samples).size());
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queued_samples_ -= taken;
  if (queue_.empty()) flush_ = false;
}

std::span<const float> AudioWriter::Joined(const std::vector<multi_record::AudioData>& batch) {
  if (batch.size() == 1) return multi_record::SamplesOf(batch.front().Samples);
  batch_buffer_.clear();
  for (const auto& block : batch) {
    const auto s = multi_record::SamplesOf(block.Samples);
    batch_buffer_.insert(batch_buffer_.end(), s.begin(), s.end());
  }
  return batch_buffer_;
}

void AudioWriter::SendOnTick() {
  std::vector<multi_record::AudioData>& batch = tick_batch_;
  const Duration now = clock_->Monotonic();
  while (true) {
    batch.clear();
    {
      std::lock_guard lock(queue_mu_);
      if (closed_ || worker_turn_ || queue_.empty()) return;
      if (queued_samples_ < batch_samples_ && now - oldest_queued_at_ < kBatchWait) return;
      // The worker opens files, starts ffmpeg and gives up; and the close
      // is its own.
      if (!encoder_ || segment_failed_.load() || gave_up_.load()) {
        worker_turn_ = true;
        flush_ = true;
        queue_cv_.notify_one();
        return;
      }
      // A batch of about kBatchAudio a write: it fits in ffmpeg's pipe
      // beside a good part of the last one, should ffmpeg not have read that
      // yet. Blocks left behind count as queued from this tick: in a steady
      // stream they are the newest few, and go with the next tick's batch
      // (another full batch goes now).
      TakeBatchLocked(batch);
      if (!queue_.empty()) oldest_queued_at_ = now;
      ticker_busy_ = true;
    }
    // A batch that went wrong here is the worker's to finish, from where
    // it stopped.
    size_t taken = 0;
    bool hand_over = true;
    RunGuarded("[PANIC] AudioWriter tick: ", [&] { hand_over = WriteOnTick(batch, taken); });
    std::lock_guard lock(queue_mu_);
    ticker_busy_ = false;
    if (hand_over) {
      handed_ = Work{.batch = std::move(batch), .taken = taken};
      worker_turn_ = true;
      queue_cv_.notify_one();
      return;
    }
    if (closed_) {
      queue_cv_.notify_one();  // the close waits for the batch
      return;
    }
  }
}

int64_t AudioWriter::AbandonQueue() {
  int64_t left = 0;
  {
    std::lock_guard lock(queue_mu_);
    closed_ = true;
    abandon_ = true;
    left = queued_samples_;
    queue_.clear();
    queued_samples_ = 0;
  }
  queue_cv_.notify_all();
  return left;
}

void AudioWriter::StopThreads() {
  if (worker_.joinable()) worker_.join();
  ticker_->Remove(this);
}

bool AudioWriter::Abandoned() {
  {
    std::lock_guard lock(queue_mu_);
    if (abandon_) return true;
  }
  return clock_->Monotonic().count() >= drain_deadline_ns_.load();
}

bool AudioWriter::WriteOnTick(const std::vector<multi_record::AudioData>& batch, size_t& taken) {
  const std::span<const float> samples = Joined(batch);
  const auto n = static_cast<int64_t>(samples.size());
  {
    std::lock_guard lock(seg_mu_);
    if (!segment_.start_placed) PlaceStartLocked(batch.front());
  }
  auto now = encoder_->EncodeNow(samples);
  if (now) taken = *now;
  const bool whole = now && taken == samples.size_bytes();
  {
    std::lock_guard lock(seg_mu_);
    if (whole) segment_.frames += n;
    if (!segment_.registered) RegisterIfCreatedLocked();
  }
  if (now) return !whole;
  NoteEncodeError(now.error());
  // A failed encoder: the batch goes whole into the next file, as the
  // worker's own batches do.
  if (segment_failed_.load()) return true;
  dropped_samples_.fetch_add(n);
  return false;
}

void AudioWriter::EncodeBatch(Work& work) {
  if (work.batch.empty()) return;
  const multi_record::AudioData& first = work.batch.front();
  const std::span<const float> samples = Joined(work.batch);
  const auto n = static_cast<int64_t>(samples.size());
  // Bytes the ticker put into the current encoder's input; a file that
  // follows gets the batch whole.
  size_t taken = work.taken;
  while (true) {
    // After giving up, and once a close has run out of time, nothing more is
    // written (nor another file started).
    if (gave_up_.load() || Abandoned()) {
      dropped_samples_.fetch_add(n);
      return;
    }
    // A failure found between batches (ffmpeg died, stalled): this batch
    // goes into the next file.
    if (segment_failed_.load() && encoder_) FinishFailedSegment();
    if (gave_up_.load()) continue;
    if (!encoder_) OpenNextSegment();
    {
      std::lock_guard lock(seg_mu_);
      if (!segment_.start_placed) PlaceStartLocked(first);
    }
    Status st = encoder_->EncodeRest(samples, taken);
    taken = 0;
    {
      std::lock_guard lock(seg_mu_);
      if (st) segment_.frames += n;
      if (!segment_.registered) RegisterIfCreatedLocked();
    }
    if (st) return;
    NoteEncodeError(st.error());
    // A close that ran out of time does not start another file.
    if (!segment_failed_.load() || Abandoned()) {
      dropped_samples_.fetch_add(n);
      return;
    }
  }
}

void AudioWriter::NoteEncodeError(const Error& err) {
  const int64_t errors = encode_errors_.fetch_add(1) + 1;
  if (errors <= kLoggedEncodeErrors) {
    Logf("[AudioWriter] Encode error for device {}: {} (error #{})", file_info_.DeviceID, err, errors);
  } else if (errors == kLoggedEncodeErrors + 1) {
    Logf("[AudioWriter] Encode error for device {}: suppressing further errors", file_info_.DeviceID);
  }
}

void AudioWriter::OpenEncoder(const std::string& path) {
  encoder_ = encoder::NewEncoder(codec_, file_info_.Channels, file_info_.SampleRate, path, encoder_env_);
  if (auto* with_callback = dynamic_cast<encoder::EncoderWithFatalCallback*>(encoder_.get())) {
    // The encoder lives inside the writer and is closed before it goes.
    with_callback->SetOnFatalError([this](const Error& err) { OnEncoderFatal(err); });
  }
}

void AudioWriter::OpenNextSegment() {
  const fs::path folder = fs::path(file_info_.FilePath).parent_path();
  std::string name;
  {
    std::lock_guard lock(seg_mu_);
    int n = static_cast<int>(names_.size()) + 1;
    do {
      name = WithSuffix(file_info_.FileName, n++);
    } while (fs::exists(folder / name));
    Segment next;
    next.info = file_info_;
    next.info.FileName = name;
    next.info.FilePath = (folder / name).string();
    segment_ = std::move(next);
    names_.push_back(name);
  }
  OpenEncoder((folder / name).string());
  Logf("[AudioWriter] {} continues in {}", file_info_.FileName, name);
}

void AudioWriter::FinishFailedSegment() {
  (void)encoder_->CloseWithTimeout(Duration::zero());
  encoder_.reset();
  bool wrote = false;
  Error last("encoder failed");
  std::string name;
  {
    std::lock_guard lock(seg_mu_);
    name = segment_.info.FileName;
    if (last_error_) last = *last_error_;
    const auto size = FileSizeOnDisk(segment_.info.FilePath);
    wrote = size && *size > 0;
    if (!segment_.registered) RegisterIfCreatedLocked();
    if (segment_.registered) {
      rim_->UpdateFileSize(name, size.value_or(0));
      rim_->UpdateFrameCount(name, segment_.frames);
      // It leaves the recording state once the next file is registered: a
      // recording with no file in that state counts as ended.
      continuing_from_ = name;
    } else if (size == std::optional<int64_t>(0)) {
      std::error_code ec;
      fs::remove(segment_.info.FilePath, ec);
    }
    frames_before_segment_ += segment_.frames;
  }
  segment_failed_.store(false);
  failed_tries_ = wrote ? 0 : failed_tries_ + 1;
  Logf("[AudioWriter] {} ended: its encoder failed ({}){}", name, last.Message(),
       wrote ? "" : fmt::format(", nothing written (try {} of {})", failed_tries_, kStartTries));
  if (failed_tries_ >= kStartTries) GiveUp(last);
}

void AudioWriter::GiveUp(const Error& last) {
  gave_up_.store(true);
  if (rim_) {
    std::lock_guard lock(seg_mu_);
    ReleasePreviousLocked();
  }
  const Error err(fmt::format("ffmpeg failed {} times in a row: {}", failed_tries_, last.Message()));
  Logf("[AudioWriter] Giving up on {}: {}; what follows is dropped", file_info_.FileName, err.Message());
  if (on_fatal_error_) {
    RunGuarded("[PANIC] AudioWriter fatal error callback: ", [&] { on_fatal_error_(file_info_.FileName, err); });
  }
}

void AudioWriter::PlaceStartLocked(const multi_record::AudioData& data) {
  const int rate = data.SampleRate > 0 ? data.SampleRate : file_info_.SampleRate;
  if (timeline_origin_ && rate > 0) {
    // origin + Position / rate, without the product overflowing.
    const int64_t pos = std::max<int64_t>(data.Position, 0);
    const Duration offset(pos / rate * 1000000000 + pos % rate * 1000000000 / rate);
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>((*timeline_origin_ + offset).time_since_epoch());
    segment_.start_time_ms = at.count();
  } else {
    // Without a timeline: the earlier files' audio comes first.
    const Duration before = DurationOf(frames_before_segment_, file_info_.Channels, file_info_.SampleRate);
    segment_.start_time_ms = upload_info_.on_device_start_time_ms +
                             std::chrono::duration_cast<std::chrono::milliseconds>(before).count();
  }
  segment_.start_placed = true;
}

void AudioWriter::RegisterIfCreatedLocked() {
  if (!rim_ || segment_.registered) return;
  // Registered once ffmpeg has written to the file: a device that never
  // delivers, or whose ffmpeg never got going or was ended before it wrote
  // anything, leaves no entry that the upload would wait for or send empty.
  if (!segment_.start_placed) return;
  if (auto size = FileSizeOnDisk(segment_.info.FilePath); !size || *size == 0) return;
  info::UploaderFileInfo upload_info = upload_info_;
  upload_info.filename = segment_.info.FileName;
  upload_info.on_device_start_time_ms = segment_.start_time_ms;
  rim_->AddFile(upload_info);
  segment_.registered = true;
  Logf("[AudioWriter] Added file to RecordingInfo: {}", segment_.info.FileName);
  ReleasePreviousLocked();
}

void AudioWriter::ReleasePreviousLocked() {
  if (!continuing_from_) return;
  rim_->SetFileRecordingInProgress(*continuing_from_, false);
  Logf("[AudioWriter] {} no longer grows (encoder failed)", *continuing_from_);
  continuing_from_.reset();
}

void AudioWriter::OnEncoderFatal(const Error& err) {
  std::lock_guard lock(seg_mu_);
  Logf("[AudioWriter] Encoder fatal error for {}: {}", segment_.info.FileName, err);
  last_error_ = err;
  segment_.failed = true;
  segment_failed_.store(true);
}

std::optional<int64_t> AudioWriter::FileSizeOnDisk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void AudioWriter::RunSizeMonitor() {
  if (!rim_) return;
  std::lock_guard lock(seg_mu_);
  if (!segment_.registered) RegisterIfCreatedLocked();
  if (!segment_.registered) return;
  if (auto size = FileSizeOnDisk(segment_.info.FilePath)) rim_->UpdateFileSize(segment_.info.FileName, *size);
}

std::optional<FileInfo> AudioWriter::CloseWithTimeout(Duration timeout) {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    drain_deadline_ns_.store((clock_->Monotonic() + kDrainLimit).count());
  }
  queue_cv_.notify_all();
  // What is queued is written, for a bounded time.
  if (auto timer = clock_->NewTimer(kDrainLimit); timer->Wait(drained_.get_token())) {
    const int64_t left = AbandonQueue();
    dropped_samples_.fetch_add(left);
    Logf("[AudioWriter] {}: {} of audio not written within the {} drain limit, dropped", file_info_.FileName,
         FormatDuration(DurationOf(left, file_info_.Channels, file_info_.SampleRate)), FormatDuration(kDrainLimit));
  }
  StopThreads();

  Status st = Ok();
  std::string name;
  {
    std::lock_guard lock(seg_mu_);
    name = segment_.info.FileName;
  }
  if (encoder_) {
    if (timeout <= Duration::zero()) {
      st = encoder_->Close();
    } else {
      Logf("[AudioWriter] Closing encoder with timeout {}: {}", FormatDuration(timeout), name);
      st = encoder_->CloseWithTimeout(timeout);
    }
    if (!st) Logf("[AudioWriter] Encoder close error: {}", st.error());
  }

  std::lock_guard lock(seg_mu_);
  if (!segment_.registered) RegisterIfCreatedLocked();
  if (rim_) ReleasePreviousLocked();
  FileInfo out = segment_.info;
  out.FileSize = FileSizeOnDisk(out.FilePath).value_or(0);
  if (out.FileSize == 0 && !segment_.registered && FileSizeOnDisk(out.FilePath)) {
    // ffmpeg made the file but ended (or was ended) before it wrote a byte:
    // there is nothing in it to keep or to send.
    std::error_code ec;
    if (fs::remove(out.FilePath, ec)) Logf("[AudioWriter] {} holds no audio: removed", out.FileName);
  }
  out.FrameCount = segment_.frames;
  out.Duration = DurationOf(out.FrameCount, out.Channels, out.SampleRate);
  if (rim_ && segment_.registered) {
    rim_->UpdateFileSize(out.FileName, out.FileSize);
    rim_->UpdateFrameCount(out.FileName, out.FrameCount);
    rim_->SetFileRecordingInProgress(out.FileName, false);
    Logf("[AudioWriter] Updated RecordingInfo: filename={}, size={}, frameCount={}", out.FileName, out.FileSize,
         out.FrameCount);
  }
  if (const int64_t dropped = dropped_samples_.load(); dropped > 0) {
    Logf("[AudioWriter] {}: {} of audio in all was not written", file_info_.FileName,
         FormatDuration(DurationOf(dropped, out.Channels, out.SampleRate)));
  }
  Logf("[AudioWriter] Closed: {} (size={}, frameCount={}, duration={})", out.FileName, out.FileSize, out.FrameCount,
       FormatDuration(out.Duration));
  return out;
}

}  // namespace qv::recorder::writer
