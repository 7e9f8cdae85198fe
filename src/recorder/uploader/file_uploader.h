// Streams one file of a recording to the recording server while it is still
// being written.
//
// Every attempt opens a new upload stream, announces the file, learns from the
// server's first answer how much it already holds, and continues from there:
// a reading loop follows the growing file, a send worker reads its chunks
// within an in-flight byte window and writes each one as it is read, a
// receive worker applies the confirmations and a progress monitor watches the
// speed. The attempt ends with a complete
// marker once everything read has been confirmed and the file is no longer
// being recorded. A failed attempt is followed by a new one 300 ms later until
// the file is uploaded, an error is fatal, or Stop is called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "grpc/clients.h"
#include "grpc/protocol.h"
#include "recorder/info/recording_info_manager.h"

namespace qv::recorder::uploader {

using namespace std::chrono_literals;

// Called with the file's name and the error when a file that is still being
// recorded has stopped growing (its encoder has failed). Runs on the upload
// task and must return promptly.
using FileStallCallback = std::function<void(const std::string& filename, const Error& err)>;

// What the audio priority controller needs of an upload.
class UploadControl {
 public:
  virtual ~UploadControl() = default;
  // Bytes the server has confirmed.
  virtual int64_t GetProgress() const = 0;
  // Bytes of the file on disk not yet read for sending.
  virtual int64_t GetPendingBytes() const = 0;
  // Holds back the reading of new chunks until Resume.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

// The limits of the upload engine.
inline constexpr Duration kRetryDelay = 300ms;
inline constexpr Duration kErrorReportInterval = 3s;
inline constexpr int64_t kToleratedRegression = 102400;
inline constexpr Duration kProgressInterval = 10s;
inline constexpr Duration kZeroSpeedLimit = 10s;
inline constexpr Duration kFileWaitLimit = 30s;
inline constexpr Duration kFileWaitPoll = 100ms;
inline constexpr Duration kNoConfirmationLimit = 30s;
inline constexpr Duration kEncoderStallLimit = 30s;
// How long the server may take to end the stream after the complete marker.
inline constexpr Duration kStreamEndLimit = 30s;
// How long an attempt waits for the server's first response (the confirmed
// position) before it cancels the stream and retries.
inline constexpr Duration kFirstResponseLimit = 30s;
inline constexpr Duration kStatInterval = 100ms;
inline constexpr Duration kIdleSleep = 100ms;
inline constexpr Duration kRecordUpdateInterval = 1s;
inline constexpr Duration kWaitingLogInterval = 5s;
inline constexpr Duration kDrainLogInterval = 2s;
// Bounds of the settings' chunk size; the window holds at least one chunk.
inline constexpr int64_t kMinChunkSize = 1024;
inline constexpr int64_t kMaxChunkSize = 1 << 20;

struct UploadSession;

class FileUploader final : public UploadControl {
 public:
  // Prefer NewFileUploader.
  FileUploader(std::filesystem::path file_path, std::shared_ptr<grpc::GrpcUploadClient> client,
               int64_t chunk_size, qv_recorder::UploadStreamParamsProto params,
               std::shared_ptr<info::RecordingInfoManager> rim, int64_t in_flight_queue_size,
               std::shared_ptr<Clock> clock);
  ~FileUploader() override;

  FileUploader(const FileUploader&) = delete;
  FileUploader& operator=(const FileUploader&) = delete;

  void SetOnFileStall(FileStallCallback callback);

  // Runs the retry loop on the caller's thread. Ok when the file is uploaded;
  // "fatal error: %w" when an attempt failed fatally; the cancellation error
  // (ErrUploadCancelled) when stopped.
  Status StartUpload(int64_t start_position);

  // Ends the upload: the retry loop, the waits, a paused reader, the workers
  // and the open stream (which is cancelled).
  void Stop();

  void Pause() override;
  void Resume() override;
  bool IsPaused() const;

  int64_t GetProgress() const override;
  int64_t GetPendingBytes() const override;
  // The file's size on disk; 0 when it cannot be read.
  int64_t GetTotalBytes() const;

  int64_t ChunkSize() const { return chunk_size_; }
  int64_t InFlightQueueSize() const { return in_flight_queue_size_; }
  const std::filesystem::path& FilePath() const { return file_path_; }

 private:
  friend struct UploadSession;

  Status UploadOnce();
  Status WaitForFile();
  Status WaitIfPaused();
  bool IsFileRecordingInProgress() const;
  std::optional<int64_t> FileSize() const;
  // The record's frame count of this file, when the record lists it and the
  // count fits the stream's field.
  std::optional<int32_t> GetFrameCount() const;
  qv_recorder::UploadStreamProto CompleteMarker() const;
  // Waits (at most kStreamEndLimit, then cancels) until the server has ended
  // a stream that this side has half-closed.
  void AwaitStreamEnd(grpc::UploadStream& stream);

  const std::filesystem::path file_path_;
  const std::string filename_;
  const std::shared_ptr<grpc::GrpcUploadClient> client_;
  const int64_t chunk_size_;
  const qv_recorder::UploadStreamParamsProto params_;
  const std::shared_ptr<info::RecordingInfoManager> rim_;
  const int64_t in_flight_queue_size_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;
  int64_t current_position_ = 0;
  int64_t bytes_uploaded_ = 0;
  int64_t in_flight_bytes_ = 0;
  FileStallCallback on_file_stall_;

  std::stop_source lifetime_;

  mutable std::mutex pause_mu_;
  std::condition_variable_any pause_cv_;
  bool is_paused_ = false;
  uint64_t resume_generation_ = 0;
};

// An idle uploader for `file_path`. `chunk_size` is kept within 1 KiB to
// 1 MiB and the window holds at least one chunk (both logged when changed).
// Without a record manager nothing is read from or written to a record.
std::shared_ptr<FileUploader> NewFileUploader(std::filesystem::path file_path,
                                              std::shared_ptr<grpc::GrpcUploadClient> client, int64_t chunk_size,
                                              qv_recorder::UploadStreamParamsProto params,
                                              std::shared_ptr<info::RecordingInfoManager> rim,
                                              int64_t in_flight_queue_size,
                                              std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::uploader
