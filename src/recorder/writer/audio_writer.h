// One audio file of a recording.
//
// An AudioWriter is the audio stage that feeds one encoder: every block it
// receives is encoded into its file. With a registry record it registers the
// file there as soon as ffmpeg has written to it (a device that never
// delivers a block, or whose ffmpeg never got going or ended before writing,
// has no entry that would hold the upload up or be sent empty; an empty file
// ffmpeg left behind is removed at the close), keeps the record's file size
// current every 100 ms, and at the close stores the final size and sample
// count and takes the file out of the recording state.
//
// When its encoder fails for good the writer at once takes the file out of
// the recording state, so the rest of the recording goes on and the upload
// neither stops the recording for a file that no longer grows nor waits for
// it: it sends what the file holds, which plays up to the failure.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// Where writers get the time and their encoders.
struct WriterEnv {
  std::shared_ptr<Clock> clock = SystemClock();
  encoder::EncoderEnv encoder;
};

class AudioWriter final : public multi_record::DeviceDataSubscriber {
 public:
  ~AudioWriter() override;
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // Encodes the block's samples, in call order; the device id is not looked
  // at, and the position only of the first block (see NewAudioWriter).
  // Dropped once closed.
  void OnAudioData(const multi_record::AudioData& data) override;

  // Finishes the file; 0 or less leaves the encoder's default (15 s). The
  // final description, or nullopt when already closed.
  std::optional<FileInfo> CloseWithTimeout(Duration timeout);

  const FileInfo& Info() const { return file_info_; }
  int64_t EncodeErrors() const { return encode_errors_.load(); }

 private:
  friend std::shared_ptr<AudioWriter> NewAudioWriter(FileInfo, CodecType,
                                                     std::shared_ptr<info::RecordingInfoManager>, int64_t,
                                                     FatalErrorCallback, WriterEnv, std::optional<WallTime>);
  AudioWriter(FileInfo info, std::shared_ptr<info::RecordingInfoManager> rim, info::UploaderFileInfo upload_info,
              FatalErrorCallback on_fatal, WriterEnv env, std::optional<WallTime> timeline_origin);

  void WriteAudio(const multi_record::AudioData& data);
  // Takes the recorded start from the first block's place on the timeline.
  void PlaceStart(const multi_record::AudioData& data);
  void OnEncoderFatal(const Error& err);
  void HandleFatal(const Error& err);
  // Registers the file once ffmpeg has written to it; needs no lock.
  void RegisterIfCreated();
  // Removes the file when ffmpeg left it empty.
  void RemoveEmptyFile();
  // Needs register_mu_ and a registered file.
  void TakeOutOfRecording();
  void RunSizeMonitor();
  std::optional<int64_t> FileSizeOnDisk() const;

  const FileInfo file_info_;
  const std::shared_ptr<info::RecordingInfoManager> rim_;
  const info::UploaderFileInfo upload_info_;
  const FatalErrorCallback on_fatal_error_;
  const std::shared_ptr<Clock> clock_;
  std::unique_ptr<encoder::AudioEncoder> encoder_;
  // The moment the blocks' positions count from; none: the start time given
  // at creation is kept.
  const std::optional<WallTime> timeline_origin_;
  // The recorded start; final once start_placed_ is set (before the first
  // block is encoded, hence before the file can be registered).
  std::atomic<int64_t> start_time_ms_;
  std::atomic<bool> start_placed_{false};

  std::atomic<int64_t> frame_count_{0};
  std::atomic<int64_t> encode_errors_{0};
  std::mutex register_mu_;  // registration and the failure's record change
  std::atomic<bool> registered_{false};
  std::atomic<bool> failed_{false};

  std::mutex encoder_mu_;  // the encoding, closed_
  bool closed_ = false;

  // A failure found while encoding is handled once the block is done, so the
  // registry and the callback are never called with encoder_mu_ held.
  std::mutex fatal_mu_;
  std::optional<Error> pending_fatal_;

  std::jthread size_monitor_;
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
