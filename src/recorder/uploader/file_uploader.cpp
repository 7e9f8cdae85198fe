/*
 * Uploads one file over a gRPC stream: StartUpload repeats UploadOnce until an attempt succeeds,
 * fails fatally or the uploader is stopped. An attempt whose file the server still lacks hands its
 * open stream and descriptor to an UploadSession, whose monitor, receive and send threads run
 * beside ProcessChunks on the calling thread. Progress lives in the uploader under mu_, where the
 * receive worker moves the confirmed position and the in-flight count. Workers leave errors in the
 * session's slots and then stop the attempt, and PendingFailure turns them into its result. A stop
 * of lifetime_ ends the whole upload; a stop of one attempt leaves the retry loop running.
 */
#include "recorder/uploader/file_uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "common/log_context.h"
#include "recorder/uploader/errors.h"
#include "recorder/uploader/upload_session.h"

namespace qv::recorder::uploader {

namespace fs = std::filesystem;
using qv_recorder::UploadStreamProto;

namespace {

constexpr double kMiB = 1048576.0;

// Divides by 1024 * 1024 although the log lines say MB: 1572864 bytes give 1.50.
std::string Megabytes(double bytes) { return FormatFixed(bytes / kMiB, 2); }

// Runs `fn` when the scope ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  // A copy would run the cleanup a second time, for instance close one descriptor twice.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

// Tags a worker thread with the attempt task's recording id while it runs.
class LogTag {
 public:
  explicit LogTag(std::optional<int64_t> id) {
    // Without an id the thread's context stays untouched here; the destructor clears it in either
    // case.
    if (id) common::SetLogContextRecordingID(*id);
  }
  ~LogTag() { common::ClearLogContext(); }
};

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// ---------------------------------------------------------------------------
// ChunkBuffers

std::string ChunkBuffers::Take() {
  std::lock_guard lock(mu_);
  // An empty pool gives a new empty string, so a caller does not wait for a buffer to come back.
  if (spare_.empty()) return {};
  // The move hands over the heap block together with the old length and bytes, so whoever takes
  // the buffer has to set its size for the next chunk.
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void ChunkBuffers::Give(std::string buffer) {
  std::lock_guard lock(mu_);
  // A buffer above the limit is freed with the parameter, which bounds the memory kept after a
  // burst.
  if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
}

// Wraps a filled chunk so that its last holder, on whichever thread that is, returns the buffer to
// the pool. The deleter owns a reference to the pool, which therefore outlives the session while
// the transport still holds a chunk. shared_from_this needs the pool to be owned by a shared_ptr,
// as the session's make_shared provides.
std::shared_ptr<const std::string> ChunkBuffers::Share(std::string buffer) {
  return std::shared_ptr<const std::string>(new std::string(std::move(buffer)),
                                            [pool = shared_from_this()](const std::string* shared) {
                                              // The string was created non-const just above, so
                                              // casting the const away to move its content out is
                                              // well defined. The unique_ptr then deletes the
                                              // emptied string object.
                                              std::unique_ptr<std::string> owned(const_cast<std::string*>(shared));
                                              pool->Give(std::move(*owned));
                                            });
}

// ---------------------------------------------------------------------------
// UploadSession

namespace {

// Spare buffers an attempt keeps: a window's worth of chunks, which the
// transport may still hold, and the chunk being read, within a bound.
size_t BuffersToKeep(const FileUploader& fu) {
  constexpr int64_t kMostKept = 64;
  // A 1 MiB window with 128 KiB chunks gives 8 + 2 = 10 buffers; with 1 KiB chunks it would be
  // 1026 and is cut to 64. The division relies on the chunk size being raised to at least
  // kMinChunkSize by NewFileUploader.
  return static_cast<size_t>(std::min(fu.InFlightQueueSize() / fu.ChunkSize() + 2, kMostKept));
}

}  // namespace

// Sent, readable and confirmed positions all start at the server's offset, which is also where
// UploadOnce has placed the descriptor. The descriptor is borrowed: UploadOnce closes it after the
// session is destroyed.
UploadSession::UploadSession(FileUploader* owner, std::shared_ptr<grpc::UploadStream> s, int64_t confirmed, int file)
    : fu(owner),
      stream(std::move(s)),
      filename(owner->filename_),
      buffers(std::make_shared<ChunkBuffers>(BuffersToKeep(*owner))),
      confirmed_position(confirmed),
      fd(file),
      sent_position(confirmed),
      readable_end(confirmed) {
  // Passes a stop of the uploader on to this attempt. Nothing travels the other way, so a failed
  // attempt can be followed by a new one.
  link.emplace(fu->lifetime_.get_token(), std::function<void()>([this] { attempt.request_stop(); }));
}

// Covers the returns that skip EndWorkers: no thread may outlive the members it uses. After an
// earlier EndWorkers(true) there is nothing left to join.
UploadSession::~UploadSession() { EndWorkers(true); }

void UploadSession::StartWorkers() {
  // Read on the attempt's own thread and passed by value, because each worker has to set the tag
  // for itself.
  const std::optional<int64_t> log_id = common::GetLogContextRecordingID();
  monitor_thread = std::jthread([this, log_id] { ProgressMonitor(log_id); });
  recv_thread = std::jthread([this, log_id] { RecvWorker(log_id); });
  send_thread = std::jthread([this, log_id] { SendWorker(log_id); });
}

// With false, the monitor and the sender are joined but the receive worker keeps running, since
// the server's final status is still to come. With true it is joined too, which needs the cancel:
// a thread blocked in Recv does not watch the attempt's stop.
void UploadSession::EndWorkers(bool cancel_stream) {
  // Cancelling the stream first releases a send blocked by flow control, so
  // that a half-close waiting behind it can finish.
  if (cancel_stream) stream->Cancel();
  attempt.request_stop();
  if (monitor_thread.joinable()) monitor_thread.join();
  if (send_thread.joinable()) send_thread.join();
  if (cancel_stream && recv_thread.joinable()) recv_thread.join();
}

void UploadSession::CloseStream() {
  // Send takes the same mutex, so no message can follow the half-close. In return, a call here
  // waits until a write in progress has returned.
  std::lock_guard lock(stream_close_mu);
  if (stream_closed) return;
  stream_closed = true;
  (void)stream->CloseSend();
}

Status UploadSession::Send(const UploadStreamProto& message) {
  std::lock_guard lock(stream_close_mu);
  // The same text a write gives once the call has ended, so both cases look alike to the sender.
  if (stream_closed) return Fail("EOF");
  return stream->Send(message);
}

Status UploadSession::CancelWith(Error err) {
  attempt.request_stop();
  return Fail(std::move(err));
}

// Polled for the attempt's outcome. When several workers have reported, the order below decides
// which error is returned: zero speed, then read, send and receive.
std::optional<Error> UploadSession::PendingFailure() {
  auto reported = [&]() -> std::optional<Error> {
    if (zero_speed.load()) return Error("zero-speed timeout: no upload progress for 10 seconds");
    if (auto err = read_err.Take()) return err;
    if (auto err = send_err.Take()) return err;
    if (auto err = recv_err.Take()) return err;
    return std::nullopt;
  };
  if (auto err = reported()) {
    attempt.request_stop();
    return err;
  }
  if (attempt.stop_requested()) {
    // A worker may have cancelled the attempt right after its report.
    if (auto err = reported()) return err;
    // A stop without a report did not come from a failing worker; Stop, passed on through the
    // link, is such a case.
    return ErrUploadCancelled();
  }
  return std::nullopt;
}

void UploadSession::SendWorker(std::optional<int64_t> log_id) {
  LogTag tag(log_id);
  try {
    ReadAndSend();
  } catch (...) {
    // An exception leaving a thread function would terminate the process. Here it becomes an error
    // of this attempt.
    const std::string cause = CurrentExceptionText();
    ReportPanic(fmt::format("[PANIC] FileUploader sendWorker panic ({}): ", filename), cause);
    // Stored before the stop is requested: PendingFailure looks at the slots again after it sees
    // the stop, and so returns this error instead of a plain cancellation.
    send_err.Put(Error(fmt::format("send panic: {}", cause)));
    attempt.request_stop();
  }
}

void UploadSession::RecvWorker(std::optional<int64_t> log_id) {
  LogTag tag(log_id);
  try {
    while (true) {
      auto response = stream->Recv();
      if (!response) {
        recv_err.Put(Error::Wrap("recv error", response.error()));
        attempt.request_stop();
        break;
      }
      if (!*response) break;  // the server ended the stream
      const int64_t new_pos = (*response)->confirmed_position();
      std::optional<Error> err;
      bool released = false;
      bool all_confirmed = false;
      {
        // The lock covers the position bookkeeping alone; wake-ups and the error report follow
        // after it is released.
        std::unique_lock lock(fu->mu_);
        const int64_t old_pos = fu->bytes_uploaded_;
        const int64_t sent = sent_position.load();
        // A step back of up to 102400 bytes matches no branch and changes nothing: 153600 -> 51200
        // is ignored, 153600 -> 51199 is an error. Zero is tested separately for its own message,
        // with the same limit.
        if (new_pos == 0 && old_pos > kToleratedRegression) {
          err = Error(fmt::format("server reset position from {} to 0", old_pos));
        } else if (new_pos < old_pos - kToleratedRegression) {
          err = Error(fmt::format("position rollback: {} -> {}", old_pos, new_pos));
        } else if (new_pos > sent) {
          // Accepting this would count bytes as uploaded that have not left this side.
          err = Error(fmt::format("server confirmed position {} beyond the {} bytes sent", new_pos, sent));
        } else if (new_pos > old_pos) {
          fu->bytes_uploaded_ = new_pos;
          // Subtracts what is newly confirmed: with 4096 in flight, a move from 0 to 1024 leaves
          // 3072. A repeated position subtracts nothing.
          fu->in_flight_bytes_ = std::max<int64_t>(0, fu->in_flight_bytes_ - (new_pos - old_pos));
          released = true;
          all_confirmed = fu->in_flight_bytes_ == 0;
        }
      }
      // The sender can use the freed room now instead of after its next timed wait.
      if (released) WakeSender();
      if (all_confirmed) Wake(kAllConfirmed);
      if (err) {
        recv_err.Put(std::move(*err));
        attempt.request_stop();
        break;
      }
    }
  } catch (...) {
    const std::string cause = CurrentExceptionText();
    ReportPanic(fmt::format("[PANIC] FileUploader recvWorker panic ({}): ", filename), cause);
    recv_err.Put(Error(fmt::format("recv panic: {}", cause)));
    attempt.request_stop();
  }
  // Reached from the clean end, from errors and from exceptions alike, and after recv_err is
  // filled, so UploadOnce can wait for this and then read the slot.
  recv_done.request_stop();
}

void UploadSession::ProgressMonitor(std::optional<int64_t> log_id) {
  LogTag tag(log_id);
  RunGuarded(fmt::format("[PANIC] FileUploader progressMonitor panic ({}): ", filename), [&] {
    Clock& clock = *fu->clock_;
    const std::stop_token token = attempt.get_token();
    const std::string folder = fu->file_path_.parent_path().filename().string();
    // Starting at the resumed offset keeps bytes of earlier attempts out of the first speed
    // figure.
    int64_t last_bytes = confirmed_position;
    Duration last_log = clock.Monotonic();
    bool zero_speed_counting = false;
    Duration zero_speed_start{};
    auto ticker = clock.NewTicker(kProgressInterval);
    while (ticker->Wait(token)) {
      const int64_t uploaded = fu->GetProgress();
      const std::optional<int64_t> size = fu->FileSize();
      // The skipped tick leaves last_bytes and last_log alone, so the next speed is averaged over
      // the longer span.
      if (!size) continue;
      const Duration now = clock.Monotonic();
      const double elapsed = std::chrono::duration<double>(now - last_log).count();
      // Two ticks with the same clock reading would otherwise divide by zero.
      if (elapsed <= 0) continue;
      const int64_t delta = uploaded - last_bytes;
      Logf("[FileUploader] Uploading ({} / {}) size={} MB, remaining={} MB, speed={} MB/s", folder, filename,
           Megabytes(static_cast<double>(*size)), Megabytes(static_cast<double>(*size - uploaded)),
           FormatFixed(static_cast<double>(delta) / kMiB / elapsed, 2));
      last_bytes = uploaded;
      last_log = now;
      // While the server has confirmed all that is on disk, a lack of progress is no sign of
      // trouble, so the timeout is not checked.
      if (*size > uploaded) {
        if (delta != 0) {
          zero_speed_counting = false;
        } else if (!zero_speed_counting) {
          // The first tick without progress starts the count and a later one can end it. With
          // ticks 10 s apart, the timeout comes one tick after the count began.
          zero_speed_counting = true;
          zero_speed_start = now;
        } else if (now - zero_speed_start >= kZeroSpeedLimit) {
          Logf("[FileUploader] Zero-speed timeout: no progress for {}", FormatDuration(now - zero_speed_start));
          // The flag is set before the half-close, because the half-close makes further sends fail
          // with "EOF". PendingFailure tests the flag first and so names the cause, not that
          // consequence.
          zero_speed.store(true);
          attempt.request_stop();
          CloseStream();
          return;
        }
      }
    }
  });
}

// ---------------------------------------------------------------------------
// FileUploader

FileUploader::FileUploader(fs::path file_path, std::shared_ptr<grpc::GrpcUploadClient> client,
                           int64_t chunk_size, qv_recorder::UploadStreamParamsProto params,
                           std::shared_ptr<info::RecordingInfoManager> rim, int64_t in_flight_queue_size,
                           std::shared_ptr<Clock> clock)
    : file_path_(std::move(file_path)),
      filename_(file_path_.filename().string()),
      client_(std::move(client)),
      chunk_size_(chunk_size),
      params_(std::move(params)),
      rim_(std::move(rim)),
      in_flight_queue_size_(in_flight_queue_size),
      clock_(clock ? std::move(clock) : SystemClock()) {}

// Requests the stop without waiting, so a thread inside StartUpload must hold its own reference to
// the uploader.
FileUploader::~FileUploader() { lifetime_.request_stop(); }

std::shared_ptr<FileUploader> NewFileUploader(fs::path file_path, std::shared_ptr<grpc::GrpcUploadClient> client,
                                              int64_t chunk_size, qv_recorder::UploadStreamParamsProto params,
                                              std::shared_ptr<info::RecordingInfoManager> rim,
                                              int64_t in_flight_queue_size, std::shared_ptr<Clock> clock) {
  const int64_t chunk = std::clamp(chunk_size, kMinChunkSize, kMaxChunkSize);
  if (chunk != chunk_size) {
    Logf("[FileUploader] Warning: chunk_size {} out of range ({}..{}), using {}", chunk_size, kMinChunkSize,
         kMaxChunkSize, chunk);
  }
  // Taken after the chunk is clamped, because the final chunk size is the lower bound: a window of
  // 1000 with 65536-byte chunks becomes 65536.
  const int64_t window = std::max(in_flight_queue_size, chunk);
  if (window != in_flight_queue_size) {
    Logf("[FileUploader] Warning: in_flight_queue_size {} is below one chunk, using {}", in_flight_queue_size,
         window);
  }
  return std::make_shared<FileUploader>(std::move(file_path), std::move(client), chunk, std::move(params),
                                        std::move(rim), window, std::move(clock));
}

void FileUploader::SetOnFileStall(FileStallCallback callback) {
  std::unique_lock lock(mu_);
  on_file_stall_ = std::move(callback);
}

// A stop_source cannot be rearmed, so this is final: a later StartUpload returns the cancellation
// error before it opens a stream.
void FileUploader::Stop() { lifetime_.request_stop(); }

void FileUploader::Pause() {
  std::lock_guard lock(pause_mu_);
  is_paused_ = true;
}

void FileUploader::Resume() {
  std::lock_guard lock(pause_mu_);
  if (!is_paused_) return;
  is_paused_ = false;
  ++resume_generation_;
  pause_cv_.notify_all();
}

bool FileUploader::IsPaused() const {
  std::lock_guard lock(pause_mu_);
  return is_paused_;
}

Status FileUploader::WaitIfPaused() {
  std::unique_lock lock(pause_mu_);
  if (!is_paused_) return Ok();
  // Waiting for a change of the generation rather than for is_paused_ to clear means that a Resume
  // counts even if Pause is called again before this thread wakes.
  const uint64_t generation = resume_generation_;
  // The token belongs to the uploader, not to the attempt. A reader paused while its attempt fails
  // therefore stays here until Resume or Stop, and the retry follows after that.
  if (!pause_cv_.wait(lock, lifetime_.get_token(), [&] { return resume_generation_ != generation; })) {
    return Fail(ErrUploadCancelled());
  }
  return Ok();
}

int64_t FileUploader::GetProgress() const {
  std::shared_lock lock(mu_);
  return bytes_uploaded_;
}

int64_t FileUploader::GetPendingBytes() const {
  const std::optional<int64_t> size = FileSize();
  if (!size) return 0;
  std::shared_lock lock(mu_);
  // A server position past the end of the file on disk gives 0, not a negative count.
  return *size > current_position_ ? *size - current_position_ : 0;
}

int64_t FileUploader::GetTotalBytes() const { return FileSize().value_or(0); }

// A missing file and an unreadable one both give nullopt instead of an exception, which lets
// WaitForFile poll with it.
std::optional<int64_t> FileUploader::FileSize() const {
  std::error_code ec;
  const auto size = fs::file_size(file_path_, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

bool FileUploader::IsFileRecordingInProgress() const {
  if (!rim_) return false;
  const info::RecordingInfo snapshot = rim_->GetSnapshot();
  for (const auto& file : snapshot.files) {
    if (file.info && file.info->filename == filename_) return file.recording_in_progress;
  }
  // A file that the record does not list counts as no longer being recorded.
  return false;
}

std::optional<int32_t> FileUploader::GetFrameCount() const {
  if (!rim_) return std::nullopt;
  const info::RecordingInfo snapshot = rim_->GetSnapshot();
  for (const auto& file : snapshot.files) {
    if (!file.info || file.info->filename != filename_) continue;
    // The marker's field has 32 bits: 5 << 32 would arrive as 0 if it were simply cast.
    if (file.frame_count < 0 || file.frame_count > std::numeric_limits<int32_t>::max()) {
      Logf("[FileUploader] Warning: frame count {} of {} does not fit the complete marker, sent without it",
           file.frame_count, filename_);
      return std::nullopt;
    }
    return static_cast<int32_t>(file.frame_count);
  }
  return std::nullopt;
}

UploadStreamProto FileUploader::CompleteMarker() const {
  UploadStreamProto marker;
  marker.set_complete(true);
  // A known count of 0 is sent as an explicit 0; an unknown one leaves the field unset.
  if (auto frames = GetFrameCount()) marker.set_frame_count(*frames);
  return marker;
}

Status FileUploader::WaitForFile() {
  const Duration start = clock_->Monotonic();
  const std::stop_token token = lifetime_.get_token();
  // The size is tested before the limit, so a file that appears during the last sleep is still
  // accepted.
  while (!FileSize()) {
    if (clock_->Monotonic() - start >= kFileWaitLimit) {
      return Failf("file not found after {}: {}", FormatDuration(kFileWaitLimit), file_path_.string());
    }
    if (!clock_->Sleep(kFileWaitPoll, token)) return Fail(ErrUploadCancelled());
  }
  return Ok();
}

Status FileUploader::StartUpload(int64_t start_position) {
  Logf("[FileUploader] Starting upload for {} from position {}", filename_, start_position);
  {
    std::unique_lock lock(mu_);
    // These values serve the progress figures until the first answer of a stream replaces them;
    // reading does not start from start_position.
    current_position_ = start_position;
    bytes_uploaded_ = start_position;
  }
  const std::stop_token token = lifetime_.get_token();
  bool is_connected = true;
  bool error_logged = false;
  Duration last_error_log{};
  while (true) {
    if (token.stop_requested()) {
      Logf("[FileUploader] Upload cancelled for {}", filename_);
      return Fail(ErrUploadCancelled());
    }
    const Status attempt = UploadOnce();
    if (attempt) {
      if (!is_connected) Logf("[FileUploader] Connection restored for {}", filename_);
      Logf("[FileUploader] Upload completed successfully for {}", filename_);
      return Ok();
    }
    // A stop during the attempt makes the stream fail as well, so that error is neither logged nor
    // classified.
    if (token.stop_requested()) return Fail(ErrUploadCancelled());
    if (IsFatalError(attempt.error())) {
      Logf("[FileUploader] Fatal error for {}: {} (not retrying)", filename_, attempt.error());
      return WrapFail("fatal error", attempt.error());
    }
    const Duration now = clock_->Monotonic();
    // The first failure is reported at once; later ones wait for the interval, since retries come
    // far more often.
    if (is_connected || !error_logged || now - last_error_log >= kErrorReportInterval) {
      const int64_t size = FileSize().value_or(0);
      int64_t position;
      {
        std::shared_lock lock(mu_);
        position = current_position_;
      }
      Logf("[FileUploader] Upload error: {}", attempt.error());
      Logf("[FileUploader] Retry pending: file size={} MB, upload position={} MB, remaining={} MB",
           Megabytes(static_cast<double>(size)), Megabytes(static_cast<double>(position)),
           Megabytes(static_cast<double>(size - position)));
      error_logged = true;
      last_error_log = now;
      is_connected = false;
    }
    if (!clock_->Sleep(kRetryDelay, token)) return Fail(ErrUploadCancelled());
  }
}

void FileUploader::AwaitStreamEnd(grpc::UploadStream& stream) {
  std::stop_source ended;
  // Reads on until the server's end or an error. The jthread is joined on return, and the cancel
  // after the time limit is what makes a blocked Recv return so that the join can finish.
  std::jthread reader([&stream, &ended] {
    while (true) {
      auto response = stream.Recv();
      if (!response || !*response) break;
    }
    ended.request_stop();
  });
  auto timer = clock_->NewTimer(kStreamEndLimit);
  if (timer->Wait(ended.get_token())) stream.Cancel();
}

Status FileUploader::UploadOnce() {
  const std::stop_token token = lifetime_.get_token();
  auto opened = client_->Upload();
  if (!opened) return WrapFail("failed to create upload stream", opened.error());
  const std::shared_ptr<grpc::UploadStream> stream = *opened;
  // Stop abandons the call at once, whatever the attempt is waiting for.
  std::stop_callback cancel_stream(token, [stream] { stream->Cancel(); });

  UploadStreamProto initial;
  *initial.mutable_initial() = params_;
  if (auto st = stream->Send(initial); !st) {
    // A write fails with "EOF" once the call has ended; the call's status
    // says why (the server unreachable, say).
    if (auto outcome = stream->Recv(); !outcome) return WrapFail("failed to send initial message", outcome.error());
    return WrapFail("failed to send initial message", st.error());
  }

  // A server that never answers would hold the attempt for good: the wait
  // for the first response is bounded, then the stream is cancelled and the
  // attempt retried.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto limit = clock_->AfterFunc(kFirstResponseLimit, [stream, timed_out] {
    timed_out->store(true);
    stream->Cancel();
  });
  auto first = stream->Recv();
  limit.reset();  // waits for a cancel under way
  // Tested before `first`, because the cancel makes Recv fail too and its error would hide the
  // timeout.
  if (timed_out->load()) {
    return Failf("failed to receive initial position: no response within {}", FormatDuration(kFirstResponseLimit));
  }
  if (!first) return WrapFail("failed to receive initial position", first.error());
  // Only a stream the server answers counts as an active upload (which
  // spares the connection's health check): one that never answered must not
  // silence it.
  client_->RegisterActiveUploader();
  // Runs on each return below, which keeps the count of active uploads balanced.
  ScopeExit unregister([this] { client_->UnregisterActiveUploader(); });
  if (!*first) return WrapFail("failed to receive initial position", Error("EOF"));

  if ((*first)->completed()) {
    Logf("[FileUploader] File {} already completed on server", filename_);
    (void)stream->Send(CompleteMarker());
    (void)stream->CloseSend();
    // Releasing the stream cancels it; give the server the marker first.
    AwaitStreamEnd(*stream);
    if (rim_) rim_->SetFileUploadStatus(filename_, info::UploadStatusCompleted);
    return Ok();
  }

  const int64_t p = (*first)->confirmed_position();
  if (p < 0) return Failf("server confirmed a negative position {}", p);
  {
    std::unique_lock lock(mu_);
    current_position_ = p;
    bytes_uploaded_ = p;
    // Bytes an earlier attempt left unconfirmed are sent again from p; counting them still would
    // keep part of the window closed.
    in_flight_bytes_ = 0;
  }
  Logf("[FileUploader] Server confirmed position for {}: {} bytes", filename_, p);
  if (p > 0) Logf("[FileUploader] Resuming {} from position: {}", filename_, p);

  if (auto st = WaitForFile(); !st) return st;

  const int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return WrapFail("failed to open file", Error(fmt::format("open {}: {}", file_path_.string(), ErrnoText(errno))));
  }
  ScopeExit close_file([fd] { ::close(fd); });
  // A newly opened descriptor already stands at 0, so a full upload needs no seek.
  if (p > 0 && ::lseek(fd, p, SEEK_SET) < 0) {
    return WrapFail(fmt::format("failed to seek to position {}", p),
                    Error(fmt::format("seek {}: {}", file_path_.string(), ErrnoText(errno))));
  }

  // Declared after close_file and so destroyed before it: the workers are joined before the
  // descriptor is closed.
  UploadSession session(this, stream, p, fd);
  session.StartWorkers();
  if (auto st = session.ProcessChunks(); !st) {
    session.EndWorkers(true);
    return st;
  }
  session.EndWorkers(false);

  if (rim_) {
    if (auto size = FileSize()) rim_->UpdateFileSize(filename_, *size);
    rim_->UpdateBytesUploaded(filename_, GetProgress());
  }
  if (auto st = session.Send(CompleteMarker()); !st) {
    session.EndWorkers(true);
    return WrapFail("failed to send complete marker", st.error());
  }
  session.CloseStream();

  // The server ends the stream once it has stored the file; its final status
  // decides the attempt. A server that never ends it loses the stream.
  auto timer = clock_->NewTimer(kStreamEndLimit);
  if (timer->Wait(session.recv_done.get_token())) {
    session.EndWorkers(true);
    return Failf("server did not end the upload stream within {} of the complete marker",
                 FormatDuration(kStreamEndLimit));
  }
  session.EndWorkers(true);
  // An error in the final status fails the attempt even though its bytes were confirmed, and the
  // file is not marked completed.
  if (auto err = session.recv_err.Take()) return Fail(*err);

  if (rim_) rim_->SetFileUploadStatus(filename_, info::UploadStatusCompleted);
  Logf("[FileUploader] Upload complete for {}: {} bytes", filename_, GetProgress());
  return Ok();
}

}  // namespace qv::recorder::uploader
