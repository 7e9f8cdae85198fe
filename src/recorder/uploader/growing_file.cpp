// The reading loop of an upload attempt: follows a file that an encoder is
// still writing, lets the send worker read it in chunks within the in-flight
// window, keeps the record informed, notices an encoder that stopped, and
// decides when the file is complete and confirmed.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "recorder/uploader/errors.h"
#include "recorder/uploader/upload_session.h"

namespace qv::recorder::uploader {

void UploadSession::Nap(Duration limit, unsigned reasons, std::stop_token token) {
  std::stop_source wake;
  {
    std::lock_guard lock(nap_mu);
    napper = &wake;
    nap_reasons = reasons;
  }
  // What came about before the napper was published is seen here.
  if (!Holds(reasons)) {
    std::stop_callback end_with_attempt(token, [&wake] { wake.request_stop(); });
    fu->clock_->Sleep(limit, wake.get_token());
  }
  std::lock_guard lock(nap_mu);
  napper = nullptr;
}

void UploadSession::Wake(WakeReason reason) {
  std::lock_guard lock(nap_mu);
  if (napper && (nap_reasons & reason) != 0) napper->request_stop();
}

bool UploadSession::Holds(unsigned reasons) {
  std::shared_lock lock(fu->mu_);
  if ((reasons & kCaughtUp) != 0 && fu->current_position_ >= readable_end.load()) return true;
  if ((reasons & kAllConfirmed) != 0 && fu->in_flight_bytes_ == 0) return true;
  return false;
}

void UploadSession::PublishFileSize(int64_t size) {
  std::lock_guard lock(flow_mu);
  readable_end.store(size);
  ++measurements;
  if (sender_waiting) flow_cv.notify_all();
}

bool UploadSession::RoomToRead(int64_t read_position) {
  if (readable_end.load() <= read_position) return false;
  if (empty_read_at == measurements) return false;
  std::shared_lock lock(fu->mu_);
  return fu->in_flight_bytes_ < fu->in_flight_queue_size_;
}

void UploadSession::WakeSender() {
  std::lock_guard lock(flow_mu);
  if (sender_waiting) flow_cv.notify_all();
}

std::optional<int64_t> UploadSession::WaitForRoom(std::stop_token token, int64_t read_position) {
  while (true) {
    {
      // The pause gate: no new chunk is read while the uploader is paused.
      std::unique_lock lock(fu->pause_mu_);
      if (fu->is_paused_) {
        const uint64_t generation = fu->resume_generation_;
        if (!fu->pause_cv_.wait(lock, token, [&] { return fu->resume_generation_ != generation; })) {
          return std::nullopt;
        }
      }
    }
    int64_t end;
    {
      std::unique_lock lock(flow_mu);
      if (!RoomToRead(read_position)) {
        sender_waiting = true;
        const bool room = flow_cv.wait(lock, token, [&] { return RoomToRead(read_position); });
        sender_waiting = false;
        if (!room) return std::nullopt;
      }
      end = readable_end.load();
    }
    if (token.stop_requested()) return std::nullopt;
    // A pause that came while waiting for room holds this chunk back too.
    if (!fu->IsPaused()) return end;
  }
}

void UploadSession::ReadAndSend() {
  const std::stop_token token = attempt.get_token();
  const int64_t chunk_size = fu->chunk_size_;
  int64_t read_position = confirmed_position;
  while (true) {
    const std::optional<int64_t> end = WaitForRoom(token, read_position);
    if (!end) return;
    const int64_t want = std::min(chunk_size, *end - read_position);
    // Read straight into a spare chunk buffer: no allocation once the
    // attempt's first chunks have gone out, and no zero-filling.
    std::string data = buffers->Take();
    // A buffer is given the full chunk size at once, so that a short tail
    // chunk read into it never makes it grow later.
    if (data.capacity() < static_cast<size_t>(chunk_size)) data.reserve(static_cast<size_t>(chunk_size));
    ssize_t got = 0;
    int read_errno = 0;
    data.resize_and_overwrite(static_cast<size_t>(want), [&](char* buf, size_t) {
      // Reads `want` bytes, not the length handed to this function: the
      // standard library of Debian 12 hands over the grown capacity when the
      // string had to grow.
      do {
        got = ::pread(fd, buf, static_cast<size_t>(want), read_position);
      } while (got < 0 && errno == EINTR);
      read_errno = errno;
      return got > 0 ? static_cast<size_t>(got) : size_t{0};
    });
    if (got < 0) {
      read_err.Put(Error::Wrap("failed to read file", Error(fmt::format("read {}: {}", fu->file_path_.string(),
                                                                          std::strerror(read_errno)))));
      attempt.request_stop();
      return;
    }
    if (got == 0) {
      // The file holds less than measured: read again after the next
      // measurement.
      buffers->Give(std::move(data));
      std::lock_guard lock(flow_mu);
      empty_read_at = measurements;
      continue;
    }
    // The bytes count as in flight before they are written: the server may
    // confirm them before the write returns.
    const int64_t chunk_position = read_position;
    read_position += got;
    {
      std::unique_lock lock(fu->mu_);
      fu->in_flight_bytes_ += got;
      fu->current_position_ = read_position;
    }
    // The chunk's buffer goes to the stream as it is: the stream sends the
    // bytes from it and the buffer returns to the pool once the stream lets
    // go of it, so that sending allocates and copies nothing.
    Status sent = Ok();
    {
      std::lock_guard lock(stream_close_mu);
      if (stream_closed) return;
      sent_position.store(read_position);
      sent = stream->SendData(buffers->Share(std::move(data)), chunk_position, fu->clock_->NowUnixMilli());
    }
    if (!sent) {
      send_err.Put(Error::Wrap("send error", sent.error()));
      attempt.request_stop();
      return;
    }
    if (read_position >= readable_end.load()) Wake(kCaughtUp);
  }
}

Status UploadSession::ProcessChunks() {
  Clock& clock = *fu->clock_;
  const std::stop_token token = attempt.get_token();
  const std::string path = fu->file_path_.string();

  const Duration start = clock.Monotonic();
  int64_t cached_file_size = 0;
  bool measured = false;
  Duration last_stat_time{};
  int64_t last_known_file_size = fu->FileSize().value_or(0);
  Duration last_file_growth_time = start;
  int64_t last_confirmed_progress = confirmed_position;
  Duration last_confirmed_time = start;
  Duration last_progress_log = start;
  // The read position at the previous pass: the record is kept informed
  // while it moves.
  int64_t last_read_position = confirmed_position;
  // Whether the size was measured after the record said the file is no
  // longer being recorded: the writer's last bytes land before that.
  bool measured_after_close = false;

  auto measure = [&](Duration now) -> Status {
    std::error_code ec;
    const auto size = std::filesystem::file_size(fu->file_path_, ec);
    if (ec) {
      return CancelWith(Error::Wrap("failed to stat file", Error(fmt::format("stat {}: {}", path, ec.message()))));
    }
    cached_file_size = static_cast<int64_t>(size);
    if (cached_file_size > last_known_file_size) {
      last_known_file_size = cached_file_size;
      last_file_growth_time = now;
    }
    measured = true;
    last_stat_time = now;
    PublishFileSize(cached_file_size);
    return Ok();
  };
  struct Counters {
    int64_t in_flight;
    int64_t uploaded;
    int64_t read_position;
  };
  auto counters = [&] {
    std::shared_lock lock(fu->mu_);
    return Counters{fu->in_flight_bytes_, fu->bytes_uploaded_, fu->current_position_};
  };

  while (true) {
    if (auto err = PendingFailure()) return Fail(*err);
    if (auto st = fu->WaitIfPaused(); !st) return CancelWith(st.error());

    Duration now = clock.Monotonic();
    auto [in_flight, uploaded, read_position] = counters();
    if (uploaded > last_confirmed_progress) {
      last_confirmed_progress = uploaded;
      last_confirmed_time = now;
    } else if (in_flight > 0 && now - last_confirmed_time > kNoConfirmationLimit) {
      return CancelWith(Error(fmt::format("upload stalled: no confirmations for {} (inFlight={})",
                                          FormatDuration(kNoConfirmationLimit), in_flight)));
    }

    if (!measured || now - last_stat_time >= kStatInterval) {
      if (auto st = measure(now); !st) return st;
      read_position = counters().read_position;
    }

    if (read_position > last_read_position) {
      last_read_position = read_position;
      if (fu->rim_ && now - last_progress_log >= kRecordUpdateInterval) {
        fu->rim_->UpdateBytesUploaded(filename, fu->GetProgress());
        fu->rim_->UpdateFileSize(filename, cached_file_size);
        last_progress_log = now;
      }
    }

    if (cached_file_size > read_position) {
      // The send worker reads and sends what the file holds, within the
      // window; the size is measured again when it is due or once the worker
      // has caught up with it.
      Nap(kStatInterval - (now - last_stat_time), kCaughtUp, token);
      continue;
    }

    // A file still being recorded that is shorter on disk than the server's
    // position (the server already holds bytes the disk has yet to show) is
    // waited for as when caught up: it grows past the position, or the
    // encoder counts as stalled. Failing the attempt would only repeat the
    // same failure every retry until the recording stops.
    const bool behind_while_recording = cached_file_size < read_position && fu->IsFileRecordingInProgress();
    if (cached_file_size == read_position || behind_while_recording) {
      bool recording = fu->IsFileRecordingInProgress();
      if (recording) {
        if (now - last_file_growth_time < kEncoderStallLimit) {
          if (now - last_progress_log >= kWaitingLogInterval) {
            Logf("[FileUploader] Waiting for data: readPos={}, fileSize={}", read_position, cached_file_size);
            last_progress_log = now;
          }
          Nap(kIdleSleep, 0, token);
          continue;
        }
        const Error stall(fmt::format("file {} stopped growing for {} - encoder may have failed", filename,
                                      FormatDuration(kEncoderStallLimit)));
        Logf("[FileUploader] FATAL: {}", stall);
        if (fu->rim_) fu->rim_->SetFileRecordingInProgress(filename, false);
        FileStallCallback callback;
        {
          std::shared_lock lock(fu->mu_);
          callback = fu->on_file_stall_;
        }
        if (callback) callback(filename, stall);
      }
      if (!measured_after_close) {
        measured_after_close = true;
        if (auto st = measure(now); !st) return st;
        if (cached_file_size != read_position) continue;
      }

      // Drain: nothing more to read.
      const Counters drain = counters();
      in_flight = drain.in_flight;
      uploaded = drain.uploaded;
      if (in_flight == 0 && cached_file_size == uploaded) {
        Logf("[FileUploader] File {} complete: {} bytes", filename, uploaded);
        return Ok();
      }
      now = clock.Monotonic();
      if (uploaded > last_confirmed_progress) {
        last_confirmed_progress = uploaded;
        last_confirmed_time = now;
      } else if (in_flight > 0 && now - last_confirmed_time > kNoConfirmationLimit) {
        return CancelWith(Error(
            fmt::format("stalled during drain: no confirmations for {}", FormatDuration(kNoConfirmationLimit))));
      }
      if (now - last_progress_log >= kDrainLogInterval) {
        Logf("[FileUploader] Draining: uploaded={}, inFlight={}", uploaded, in_flight);
        last_progress_log = now;
      }
      // Over early once the last confirmation is in.
      Nap(kIdleSleep, kAllConfirmed, token);
      continue;
    }

    // The file on disk is shorter than what was read or confirmed, and no
    // longer being recorded.
    Logf("[FileUploader] File {}: server position > disk size, treating as complete", filename);
    if (fu->rim_) {
      fu->rim_->UpdateFileSize(filename, read_position);
      fu->rim_->UpdateBytesUploaded(filename, read_position);
    }
    if (in_flight < 1) {
      Logf("[FileUploader] File {} complete (corrected size): {} bytes", filename, read_position);
      return Ok();
    }
    Nap(kIdleSleep, kAllConfirmed, token);
  }
}

}  // namespace qv::recorder::uploader
