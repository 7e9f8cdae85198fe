// One audio file of a recording.
//
// An AudioWriter is the audio stage that feeds one encoder. It never blocks
// the thread that hands it a block: blocks go onto a queue of its own (at
// most 30 s of audio; what arrives beyond that is dropped, counted and
// logged once per run), so a starting, slow or stuck ffmpeg never holds up
// capture or the merger, and the thread that delivers them never wakes
// another.
//
// Blocks reach ffmpeg in batches of about 100 ms, each in one write, on the
// writers' shared 100 ms tick (WriterTicker): a queue that holds 100 ms of
// audio sends a batch on the tick (a steady stream one a tick), and one whose
// oldest block has waited 100 ms on the writer's clock sends what it holds,
// so blocks wait at most about 200 ms; what is left goes out at the close. The ticker's thread hands each batch to ffmpeg's input without
// blocking. What the pipe cannot take at once (ffmpeg slow or starting, a
// failed encoder, the next file to open, the close's drain) is left to a
// thread of the writer's own, which writes it, and then the queue, the way
// that may block, until nothing is ready; the ticker takes over again after
// that, so one slow ffmpeg holds up neither the other files nor the order of
// its own bytes.
//
// With a registry record it registers the file there as soon as ffmpeg has
// written to it (a device that never delivers a block, or whose ffmpeg never
// got going or ended before writing, has no entry that would hold the upload
// up or be sent empty; an empty file ffmpeg left behind is removed), keeps
// the record's file size current every 100 ms (on its WriterTicker, which
// the writers of a session share), and at the close stores the
// final size and sample count and takes the file out of the recording state.
//
// When the encoder fails (ffmpeg dies, stalls or cannot be started) the
// writer carries on, at the next batch, into the next file, "<name>_2.<ext>",
// "<name>_3.<ext>", ..., registered as a file of its own where its first
// block lies; the batch that failed and everything queued behind it go into
// that file. The failed file keeps what it holds (it plays up to the
// failure) and leaves the recording state once the next file is registered,
// so the recording never looks ended in between. Three tries in a row that
// end without ffmpeg writing anything are the end: the writer gives up
// (the failed file leaves the recording state), tells the fatal callback
// once and drops what comes after.
//
// The close is bounded: the queue is drained for at most 5 s (what is left
// then is dropped, counted and logged), then the encoder gets its close
// limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/writer/encoder/encoder.h"

namespace qv::recorder::writer {

using encoder::CodecType;

// One written file.
struct FileInfo {
  std::string FilePath;  // full path
  std::string FileName;  // name in the session folder; the file's key in the record
  std::string DeviceID;
  std::string DeviceName;
  bool IsLoopback = false;
  int64_t FileSize = 0;    // filled in at the close
  int64_t FrameCount = 0;  // samples handed to the encoder, all channels counted; at the close
  qv::Duration Duration{};  // at the close
  int SampleRate = 0;
  int Channels = 0;
};

// Told when the encoder of the named file fails.
using FatalErrorCallback = std::function<void(const std::string& filename, const Error& err)>;

class AudioWriter;

// One 100 ms ticker thread for a set of writers (a session's): on each tick
// every open writer sends the batch that is ready and stores its file's
// size. The thread runs only while a writer is open.
class WriterTicker {
 public:
  explicit WriterTicker(std::shared_ptr<Clock> clock);
  ~WriterTicker();
  WriterTicker(const WriterTicker&) = delete;
  WriterTicker& operator=(const WriterTicker&) = delete;

  // Ticks for the writer from now on; the first writer starts the thread.
  void Add(AudioWriter* writer);
  // No tick runs for the writer once this returns; the last one ends the
  // thread. Not on the ticker's own thread.
  void Remove(AudioWriter* writer);

 private:
  void Run(std::stop_token stop, Ticker& ticker);

  const std::shared_ptr<Clock> clock_;
  std::mutex thread_mu_;  // starting and ending the thread
  std::jthread thread_;
  std::mutex mu_;  // writers_; held through a tick
  std::vector<AudioWriter*> writers_;
};

// Where writers get the time, their encoders and their ticker.
struct WriterEnv {
  std::shared_ptr<Clock> clock = SystemClock();
  encoder::EncoderEnv encoder;
  // Shared by the writers made with this; none: each writer ticks on a
  // ticker of its own.
  std::shared_ptr<WriterTicker> ticker;
};

class AudioWriter final : public multi_record::DeviceDataSubscriber {
 public:
  // What the writer queues: 30 s of audio at the file's format.
  static constexpr int kQueueSeconds = 30;
  // How long a close lets the writer work through its queue.
  static constexpr Duration kDrainLimit = std::chrono::seconds(5);
  // Tries in a row that may end without a byte written before the writer
  // gives up.
  static constexpr int kStartTries = 3;
  // The audio a batch holds before it goes to ffmpeg, and how long a batch
  // that stays smaller may wait for more.
  static constexpr Duration kBatchAudio = std::chrono::milliseconds(100);
  static constexpr Duration kBatchWait = std::chrono::milliseconds(100);

  ~AudioWriter() override;
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // Queues the block for encoding and returns at once; blocks are encoded in
  // call order. The device id is not looked at, and the position only of
  // each file's first block (see NewAudioWriter). Dropped once closed.
  void OnAudioData(const multi_record::AudioData& data) override;

  // Drains the queue (at most kDrainLimit) and finishes the current file; 0
  // or less leaves the encoder's default close limit (15 s). The last file's
  // final description, or nullopt when already closed.
  std::optional<FileInfo> CloseWithTimeout(Duration timeout);

  // The first file's description.
  const FileInfo& Info() const { return file_info_; }
  // Every file this writer started, in order.
  std::vector<std::string> FileNames() const;
  int64_t EncodeErrors() const { return encode_errors_.load(); }
  // Samples dropped: queue full, left at the drain limit, or after giving up.
  int64_t DroppedSamples() const { return dropped_samples_.load(); }

 private:
  friend std::shared_ptr<AudioWriter> NewAudioWriter(FileInfo, CodecType,
                                                     std::shared_ptr<info::RecordingInfoManager>, int64_t,
                                                     FatalErrorCallback, WriterEnv, std::optional<WallTime>);
  AudioWriter(FileInfo info, CodecType codec, std::shared_ptr<info::RecordingInfoManager> rim,
              info::UploaderFileInfo upload_info, FatalErrorCallback on_fatal, WriterEnv env,
              std::optional<WallTime> timeline_origin);

  // A batch for the writer's thread, maybe handed over by the ticker.
  struct Work {
    std::vector<multi_record::AudioData> batch;
    size_t taken = 0;  // bytes of it already in the current encoder's input
  };

  // One file of the writer: the first, or one that follows a failed encoder.
  struct Segment {
    FileInfo info;
    int64_t start_time_ms = 0;  // final once start_placed
    bool start_placed = false;
    bool registered = false;
    bool failed = false;  // its encoder failed
    int64_t frames = 0;   // samples handed to its encoder
  };

  friend class WriterTicker;

  void RunQueue();
  // The worker's next batch, once it has the encoder; false once it is to
  // end. Gives the encoder back to the ticker when nothing is ready.
  bool TakeWork(Work& work);
  // Moves a batch of about kBatchAudio (whole blocks) off the queue.
  void TakeBatchLocked(std::vector<multi_record::AudioData>& batch);
  // The blocks in one piece (batch_buffer_ where there are several).
  std::span<const float> Joined(const std::vector<multi_record::AudioData>& batch);
  // Encodes the blocks in one piece, the way that may block.
  void EncodeBatch(Work& work);
  // On the ticker's tick: sends what is ready without blocking, or hands it
  // to the worker.
  void SendOnTick();
  // Writes the ticker's batch without blocking; whether the worker is to
  // finish it (`taken`: the bytes that went in).
  bool WriteOnTick(const std::vector<multi_record::AudioData>& batch, size_t& taken);
  // Counts and logs a failed write.
  void NoteEncodeError(const Error& err);
  bool Abandoned();
  // Closes the queue and drops what it holds; the samples dropped.
  int64_t AbandonQueue();
  // Joins the worker (its queue closed) and leaves the ticker.
  void StopThreads();
  void OpenEncoder(const std::string& path);
  // Opens the next file with a fresh encoder.
  void OpenNextSegment();
  // Closes a failed encoder and finishes its file's record; gives up after
  // kStartTries files in a row without a byte.
  void FinishFailedSegment();
  void GiveUp(const Error& last);
  // Takes the start from the block's place on the timeline.
  void PlaceStartLocked(const multi_record::AudioData& data);
  void OnEncoderFatal(const Error& err);
  void RegisterIfCreatedLocked();
  // Takes the file that failed before the current one out of the recording
  // state.
  void ReleasePreviousLocked();
  void RunSizeMonitor();
  static std::optional<int64_t> FileSizeOnDisk(const std::string& path);

  const FileInfo file_info_;
  const CodecType codec_;
  const std::shared_ptr<info::RecordingInfoManager> rim_;
  const info::UploaderFileInfo upload_info_;
  const FatalErrorCallback on_fatal_error_;
  const std::shared_ptr<Clock> clock_;
  const encoder::EncoderEnv encoder_env_;
  // The moment the blocks' positions count from; none: the start time given
  // at creation, plus what the earlier files held, is kept.
  const std::optional<WallTime> timeline_origin_;
  const int64_t queue_limit_samples_;
  const int64_t batch_samples_;  // kBatchAudio at the file's format
  const std::shared_ptr<WriterTicker> ticker_;

  // The worker's own (and the close's once the worker has ended); encoder_
  // and batch_buffer_ pass between it and the ticker (worker_turn_).
  std::unique_ptr<encoder::AudioEncoder> encoder_;
  int failed_tries_ = 0;
  int64_t frames_before_segment_ = 0;  // samples in the files before the current one
  std::vector<float> batch_buffer_;     // a batch's samples in one piece
  std::vector<multi_record::AudioData> tick_batch_;  // the ticker's batch

  mutable std::mutex seg_mu_;  // segment_, names_, the record's changes
  Segment segment_;
  std::vector<std::string> names_;
  std::optional<Error> last_error_;
  std::optional<std::string> continuing_from_;  // registered, failed, still "recording"
  std::atomic<bool> segment_failed_{false};  // the current encoder has failed
  std::atomic<bool> gave_up_{false};

  std::atomic<int64_t> encode_errors_{0};
  std::atomic<int64_t> dropped_samples_{0};

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<multi_record::AudioData> queue_;
  int64_t queued_samples_ = 0;
  // When the queue last went from empty to not (or the tick that left
  // blocks in it), on the clock's monotonic time.
  Duration oldest_queued_at_{};
  bool flush_ = false;     // what is queued goes out without waiting for a full batch
  // encoder_ and batch_buffer_ are the worker's while this is set, else the
  // ticker's. The ticker sets it to hand over; the worker clears it once
  // nothing is ready, and takes it for good at the close.
  bool worker_turn_ = false;
  bool ticker_busy_ = false;  // the ticker is writing a batch outside the lock
  std::optional<Work> handed_;  // the ticker's batch the pipe did not take
  bool closed_ = false;    // no more blocks taken
  bool abandon_ = false;   // the worker drops what is left and ends
  // The close's end of the drain, on the clock's monotonic time.
  std::atomic<int64_t> drain_deadline_ns_{std::numeric_limits<int64_t>::max()};
  bool dropping_ = false;  // in a run of blocks dropped for a full queue
  int64_t dropped_in_run_ = 0;
  std::stop_source drained_;  // the worker has ended

  std::jthread worker_;
};

// A new open writer; its encoder is made from the codec and the FileInfo's
// format and path. The record gets `on_device_start_time_ms` as the file's
// start, or, with a `timeline_origin`, the moment the file's first block
// lies at: the origin plus that block's Position at the block's rate (the
// file's when the block states none), in whole milliseconds. Blocks follow
// one another in the file, so that is where the file's audio lies.
std::shared_ptr<AudioWriter> NewAudioWriter(FileInfo info, CodecType codec,
                                            std::shared_ptr<info::RecordingInfoManager> rim,
                                            int64_t on_device_start_time_ms, FatalErrorCallback on_fatal_error,
                                            WriterEnv env = {},
                                            std::optional<WallTime> timeline_origin = std::nullopt);

}  // namespace qv::recorder::writer
