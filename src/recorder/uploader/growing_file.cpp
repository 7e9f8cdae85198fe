// The reading loop of an upload attempt: follows a file that an encoder is
// still writing, cuts it into chunks within the in-flight window, keeps the
// record informed, notices an encoder that stopped, and decides when the file
// is complete and confirmed.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "recorder/uploader/errors.h"
#include "recorder/uploader/upload_session.h"

namespace qv::recorder::uploader {

void UploadSession::WaitForWindow(std::stop_token token) {
  std::stop_source wake;
  {
    std::lock_guard lock(window_mu);
    window_waiter = &wake;
  }
  bool full;
  {
    // A confirmation that came in before the waiter was published is seen
    // here.
    std::shared_lock lock(fu->mu_);
    full = fu->in_flight_bytes_ >= fu->in_flight_queue_size_;
  }
  if (full) {
    std::stop_callback end_with_attempt(token, [&wake] { wake.request_stop(); });
    fu->clock_->Sleep(kWindowFullSleep, wake.get_token());
  }
  std::lock_guard lock(window_mu);
  window_waiter = nullptr;
}

void UploadSession::WakeWindowWaiter() {
  std::lock_guard lock(window_mu);
  if (window_waiter) window_waiter->request_stop();
}

Status UploadSession::ProcessChunks(int fd, int64_t read_position) {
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
    return Ok();
  };
  auto counters = [&] {
    std::shared_lock lock(fu->mu_);
    return std::pair<int64_t, int64_t>(fu->in_flight_bytes_, fu->bytes_uploaded_);
  };

  while (true) {
    if (auto err = PendingFailure()) return Fail(*err);
    if (auto st = fu->WaitIfPaused(); !st) return CancelWith(st.error());

    Duration now = clock.Monotonic();
    auto [in_flight, uploaded] = counters();
    if (uploaded > last_confirmed_progress) {
      last_confirmed_progress = uploaded;
      last_confirmed_time = now;
    } else if (in_flight > 0 && now - last_confirmed_time > kNoConfirmationLimit) {
      return CancelWith(Error(fmt::format("upload stalled: no confirmations for {} (inFlight={})",
                                          FormatDuration(kNoConfirmationLimit), in_flight)));
    }

    if (in_flight >= fu->in_flight_queue_size_) {
      WaitForWindow(token);
      continue;
    }

    if (!measured || now - last_stat_time >= kStatInterval) {
      if (auto st = measure(now); !st) return st;
    }

    if (cached_file_size > read_position) {
      const int64_t want = std::min(fu->chunk_size_, cached_file_size - read_position);
      // Read straight into a spare chunk buffer: no allocation once the
      // attempt's first chunks have gone out, and no zero-filling.
      std::string data = buffers->Take();
      // A buffer is given the full chunk size at once, so that a short tail
      // chunk read into it never makes it grow later.
      if (data.capacity() < static_cast<size_t>(fu->chunk_size_)) data.reserve(static_cast<size_t>(fu->chunk_size_));
      ssize_t got = 0;
      int read_errno = 0;
      data.resize_and_overwrite(static_cast<size_t>(want), [&](char* buf, size_t) {
        // Reads `want` bytes, not the length handed to this function: the
        // standard library of Debian 12 hands over the grown capacity when
        // the string had to grow.
        do {
          got = ::read(fd, buf, static_cast<size_t>(want));
        } while (got < 0 && errno == EINTR);
        read_errno = errno;
        return got > 0 ? static_cast<size_t>(got) : size_t{0};
      });
      if (got < 0) {
        return CancelWith(
            Error::Wrap("failed to read file", Error(fmt::format("read {}: {}", path, std::strerror(read_errno)))));
      }
      if (got == 0) {
        buffers->Give(std::move(data));
        continue;
      }
      // The bytes count as in flight before the sender can see them: counted
      // after the hand-over, a confirmation that came back first would be
      // taken off before they were added, and they would stay "in flight"
      // for ever.
      const int64_t chunk_position = read_position;
      {
        std::unique_lock lock(fu->mu_);
        fu->in_flight_bytes_ += got;
        read_position += got;
        fu->current_position_ = read_position;
      }
      if (!send_queue.Push(ChunkToSend{buffers->Share(std::move(data)), chunk_position}, token)) {
        if (auto err = PendingFailure()) return Fail(*err);
        return Fail(ErrUploadCancelled());
      }
      if (fu->rim_ && now - last_progress_log >= kRecordUpdateInterval) {
        fu->rim_->UpdateBytesUploaded(filename, fu->GetProgress());
        fu->rim_->UpdateFileSize(filename, cached_file_size);
        last_progress_log = now;
      }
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
          clock.Sleep(kIdleSleep, token);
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
      std::tie(in_flight, uploaded) = counters();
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
      clock.Sleep(kIdleSleep, token);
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
    clock.Sleep(kIdleSleep, token);
  }
}

}  // namespace qv::recorder::uploader
