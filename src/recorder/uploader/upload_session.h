// One attempt of a file upload: its stream, its queue and its workers.
// Internal to the file uploader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "grpc/clients.h"
#include "recorder/uploader/file_uploader.h"

namespace qv::recorder::uploader {

struct ChunkToSend {
  // Shared with the stream, which may send the bytes from this very buffer
  // after the send call has returned.
  std::shared_ptr<const std::string> data;
  int64_t position = 0;
};

// A bounded queue of chunks between the reading loop and the send worker,
// kept in a ring of fixed size so that passing a chunk allocates nothing.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : slots_(capacity) {}

  // Waits for room; false when `stop` fired or the queue was closed.
  bool Push(ChunkToSend chunk, std::stop_token stop);
  // Waits for a chunk; none when `stop` fired or the queue is closed.
  std::optional<ChunkToSend> Pop(std::stop_token stop);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ChunkToSend> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

// Chunk buffers that have been sent, for the reading loop to read the next
// chunks into: an attempt allocates its buffers once, as the first chunks go
// out, and then passes the same few round. A buffer comes back when the last
// holder of its shared form (the send worker, the transport) lets go of it,
// which may be after the attempt has ended.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  explicit ChunkBuffers(size_t keep) : keep_(keep) {}

  // A spare buffer (its capacity kept), or an empty one.
  std::string Take();
  void Give(std::string buffer);
  // `buffer`, read and no longer changed, in the shared form the stream
  // takes; it is given back here when released.
  std::shared_ptr<const std::string> Share(std::string buffer);

 private:
  const size_t keep_;
  std::mutex mu_;
  std::vector<std::string> spare_;
};

// Holds the first error put into it; later ones are dropped.
class ErrorSlot {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    std::optional<Error> out = std::move(err_);
    err_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;
};

struct UploadSession {
  UploadSession(FileUploader* owner, std::shared_ptr<grpc::UploadStream> s, int64_t confirmed);
  ~UploadSession();

  // Starts the progress monitor, the receive worker and the send worker.
  void StartWorkers();
  // Ends the workers: the send queue closes and the attempt is cancelled; with
  // `cancel_stream` the stream is cancelled too so that the receive worker
  // ends. Joins every worker.
  void EndWorkers(bool cancel_stream);
  // Half-close, once; serialised with the data writes.
  void CloseStream();
  // Sends one message, serialised with the other writes and the half-close.
  Status Send(const qv_recorder::UploadStreamProto& message);

  // The reading loop behind the growing file; Ok when the file is complete
  // and confirmed.
  Status ProcessChunks(int fd, int64_t read_position);
  // The reading loop's pause while the in-flight window is full: at most
  // kWindowFullSleep, over as soon as a confirmation takes bytes out of the
  // window or the attempt ends.
  void WaitForWindow(std::stop_token token);
  // Ends that pause early (the receive worker, after a confirmation).
  void WakeWindowWaiter();

  void ProgressMonitor(std::optional<int64_t> log_id);
  void RecvWorker(std::optional<int64_t> log_id);
  void SendWorker(std::optional<int64_t> log_id);

  // Cancels the attempt and returns `err` (the reading loop's error returns).
  Status CancelWith(Error err);
  // A worker's error, the zero-speed rule or the attempt's cancellation, in
  // that order of preference; the attempt is cancelled when one is found.
  std::optional<Error> PendingFailure();

  FileUploader* const fu;
  const std::shared_ptr<grpc::UploadStream> stream;
  const std::string filename;
  std::stop_source attempt;
  ChunkQueue send_queue{kSendQueueChunks};
  // Enough for a full queue, the chunk being read and the one being sent.
  const std::shared_ptr<ChunkBuffers> buffers = std::make_shared<ChunkBuffers>(kSendQueueChunks + 2);
  ErrorSlot recv_err;
  ErrorSlot send_err;
  std::atomic<bool> zero_speed{false};
  const int64_t confirmed_position;

  std::mutex stream_close_mu;  // also held across every data write
  bool stream_closed = false;

  // The end of the bytes handed to the stream; confirmations beyond it are a
  // protocol error.
  std::atomic<int64_t> sent_position;
  // The reading loop's window pause, while it lasts.
  std::mutex window_mu;
  std::stop_source* window_waiter = nullptr;

  // Triggered when the receive worker has ended.
  std::stop_source recv_done;

  std::jthread monitor_thread;
  std::jthread recv_thread;
  std::jthread send_thread;

  // The attempt is cancelled whenever the uploader is stopped.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

}  // namespace qv::recorder::uploader
