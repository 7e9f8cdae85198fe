// One attempt of a file upload: its stream, its queue and its workers.
// Internal to the file uploader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// Chunk buffers that have been sent, for the send worker to read the next
// chunks into: an attempt allocates its buffers once, as the first chunks go
// out, and then passes the same few round. A buffer comes back when the
// transport lets go of it, which may be after the attempt has ended.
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

// One attempt. Its work is split in two:
// - the attempt's own task runs the reading loop's decisions (ProcessChunks):
//   it measures the growing file, publishes how far it may be read, applies
//   the stall rules, the pause gate and the workers' failures, and decides
//   when the file is complete;
// - the send worker reads the file up to the published size, one chunk at a
//   time within the in-flight window, and writes each chunk to the stream
//   right after reading it, so that no chunk is handed from thread to thread.
struct UploadSession {
  UploadSession(FileUploader* owner, std::shared_ptr<grpc::UploadStream> s, int64_t confirmed, int fd);
  ~UploadSession();

  // Starts the progress monitor, the receive worker and the send worker.
  void StartWorkers();
  // Ends the workers: the attempt is cancelled; with `cancel_stream` the
  // stream is cancelled too so that the receive worker ends. Joins every
  // worker.
  void EndWorkers(bool cancel_stream);
  // Half-close, once; serialised with the data writes.
  void CloseStream();
  // Sends one message, serialised with the other writes and the half-close.
  Status Send(const qv_recorder::UploadStreamProto& message);

  // The reading loop behind the growing file; Ok when the file is complete
  // and confirmed.
  Status ProcessChunks();

  // Why the reading loop's pause may end before its time.
  enum WakeReason : unsigned {
    kCaughtUp = 1,      // the send worker has read all the published size
    kAllConfirmed = 2,  // nothing is in flight any more
  };
  // The reading loop's pause: at most `limit`, over as soon as the attempt
  // ends or one of `reasons` holds.
  void Nap(Duration limit, unsigned reasons, std::stop_token token);
  void Wake(WakeReason reason);
  bool Holds(unsigned reasons);

  // The file may be read up to `size` (a measurement of the reading loop).
  void PublishFileSize(int64_t size);
  // The send worker's wait for the next chunk: until the uploader is not
  // paused, the published size lies beyond `read_position` (and has been
  // measured again since a read found nothing there) and the window has
  // room. The end it may read to; none when the attempt ended.
  std::optional<int64_t> WaitForRoom(std::stop_token token, int64_t read_position);
  // Called with `flow_mu` held.
  bool RoomToRead(int64_t read_position);
  // Ends the send worker's wait for room (the receive worker, after a
  // confirmation), when it waits.
  void WakeSender();

  void ProgressMonitor(std::optional<int64_t> log_id);
  void RecvWorker(std::optional<int64_t> log_id);
  void SendWorker(std::optional<int64_t> log_id);
  // Reads and sends chunks until the attempt ends or a read or write fails.
  void ReadAndSend();

  // Cancels the attempt and returns `err` (the reading loop's error returns).
  Status CancelWith(Error err);
  // A worker's error, the zero-speed rule or the attempt's cancellation, in
  // that order of preference; the attempt is cancelled when one is found.
  std::optional<Error> PendingFailure();

  FileUploader* const fu;
  const std::shared_ptr<grpc::UploadStream> stream;
  const std::string filename;
  std::stop_source attempt;
  // Enough for a full window of chunks held by the transport, and the one
  // being read.
  const std::shared_ptr<ChunkBuffers> buffers;
  ErrorSlot recv_err;
  ErrorSlot send_err;
  // A read of the file failed on the send worker.
  ErrorSlot read_err;
  std::atomic<bool> zero_speed{false};
  const int64_t confirmed_position;
  // The attempt's open file, positioned at `confirmed_position`.
  const int fd;

  std::mutex stream_close_mu;  // also held across every data write
  bool stream_closed = false;

  // The end of the bytes handed to the stream; confirmations beyond it are a
  // protocol error.
  std::atomic<int64_t> sent_position;

  // What the send worker may read, and its wait for it.
  std::mutex flow_mu;
  std::condition_variable_any flow_cv;
  std::atomic<int64_t> readable_end;  // written under flow_mu
  uint64_t measurements = 0;
  // The measurement under which a read found no bytes: nothing more is read
  // before the next one.
  std::optional<uint64_t> empty_read_at;
  bool sender_waiting = false;

  // The reading loop's pause, while it lasts.
  std::mutex nap_mu;
  std::stop_source* napper = nullptr;
  unsigned nap_reasons = 0;

  // Triggered when the receive worker has ended.
  std::stop_source recv_done;

  std::jthread monitor_thread;
  std::jthread recv_thread;
  std::jthread send_thread;

  // The attempt is cancelled whenever the uploader is stopped.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

}  // namespace qv::recorder::uploader
