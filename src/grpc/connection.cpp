/*
 * Runs streams over one gRPC channel and ties their lifetime to it. Opening a stream builds a
 * context, registers it with the Connection and hands it to a stream object, which holds the
 * Connection alive and unregisters the context when destroyed. Close marks the Connection closed
 * and cancels the registered contexts, so blocked reads and writes return. In an upload stream,
 * writers and the reader hold separate mutexes and share the atomic ended_ flag; the final status
 * is collected once, by the reader, and kept for later Recv calls.
 */
#include "grpc/connection.h"

#include <atomic>

#include "grpc/upload_message.h"

namespace qv::grpc {
namespace {

using qv_recorder::ResultStreamProto;
using qv_recorder::UploadResponseProto;
using qv_recorder::UploadStreamProto;

Error Eof() { return Error("EOF"); }

// The upload call writes serialised messages, so that a data message can lend
// the file's bytes to the transport instead of copying them into one.
class GrpcUploadStream final : public UploadStream {
 public:
  GrpcUploadStream(std::shared_ptr<Connection> conn, std::unique_ptr<::grpc::ClientContext> context)
      : conn_(std::move(conn)), context_(std::move(context)) {
    // The generated stub would take typed messages, so the stream is built from gRPC's factory
    // instead, with a ByteBuffer as the outgoing type. It reads conn_ and context_, which the
    // initialisers above have already filled.
    stream_.reset(::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, UploadResponseProto>::Create(
        conn_->Channel().get(), conn_->UploadMethod(), context_.get()));
  }

  ~GrpcUploadStream() override {
    {
      std::lock_guard lock(finish_mu_);
      // A stream dropped before its end still needs its one Finish call. Cancelling first keeps
      // Finish from waiting for a server that may have more to send.
      if (!finished_) {
        context_->TryCancel();
        stream_->Finish();
        finished_ = true;
      }
    }
    // Must run while context_ still exists: Close walks the registered pointers, and members are
    // destroyed only after this body.
    conn_->Detach(context_.get());
  }

  Status Send(const UploadStreamProto& message) override {
    ::grpc::ByteBuffer buffer;
    bool own = false;
    if (!::grpc::SerializationTraits<UploadStreamProto>::Serialize(message, &buffer, &own).ok()) {
      return Fail("failed to serialise the upload message");
    }
    return Write(buffer);
  }

  Status SendData(std::shared_ptr<const std::string> data, int64_t position, int64_t send_timestamp_ms) override {
    return Write(DataMessageBuffer(std::move(data), position, send_timestamp_ms));
  }

  Result<std::optional<UploadResponseProto>> Recv() override {
    std::lock_guard lock(finish_mu_);
    // Finish may be called only once per stream, so a Recv after the end repeats the stored
    // outcome.
    if (finished_) return Outcome();
    UploadResponseProto response;
    if (stream_->Read(&response)) return std::optional<UploadResponseProto>(std::move(response));
    // Set before Finish, which can block, so that a Write or CloseSend starting meanwhile gets EOF
    // instead of touching a finished stream.
    ended_.store(true);
    ::grpc::Status status = stream_->Finish();
    finished_ = true;
    if (!status.ok()) error_ = RpcError(status, StatusFromPeer(*context_, status), conn_->Closed());
    return Outcome();
  }

  Status CloseSend() override {
    std::lock_guard lock(write_mu_);
    // A repeated half-close succeeds without a second WritesDone, even if the first attempt
    // returned EOF.
    if (write_closed_) return Ok();
    write_closed_ = true;
    if (ended_.load() || !stream_->WritesDone()) return Fail(Eof());
    return Ok();
  }

  // Takes neither mutex, so it gets through while a blocked Write or Read holds one of them.
  void Cancel() override { context_->TryCancel(); }

 private:
  Status Write(const ::grpc::ByteBuffer& buffer) {
    // gRPC allows one outstanding write per stream. The lock is held for the whole write, so
    // CloseSend waits until a running write has returned.
    std::lock_guard lock(write_mu_);
    if (ended_.load() || write_closed_) return Fail(Eof());
    if (!stream_->Write(buffer)) {
      ended_.store(true);
      return Fail(Eof());
    }
    return Ok();
  }

  // Called with finish_mu_ held once the stream has finished. An empty optional means the server
  // ended the stream with an OK status; a stored error means it did not.
  Result<std::optional<UploadResponseProto>> Outcome() const {
    if (error_) return Fail(*error_);
    return std::optional<UploadResponseProto>();
  }

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<::grpc::ClientContext> context_;
  std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, UploadResponseProto>> stream_;
  std::atomic<bool> ended_{false};
  std::mutex write_mu_;
  bool write_closed_ = false;
  std::mutex finish_mu_;  // held by the reader while it reads
  bool finished_ = false;
  std::optional<Error> error_;
};

class GrpcResultsStream final : public ResultsStream {
 public:
  GrpcResultsStream(std::shared_ptr<Connection> conn, std::unique_ptr<::grpc::ClientContext> context)
      : conn_(std::move(conn)), context_(std::move(context)) {
    stream_ = conn_->Stub().results(context_.get(), qv_recorder::EmptyProto());
  }

  ~GrpcResultsStream() override {
    {
      std::lock_guard lock(mu_);
      if (!finished_) {
        context_->TryCancel();
        stream_->Finish();
      }
    }
    conn_->Detach(context_.get());
  }

  Result<std::optional<ResultStreamProto>> Recv() override {
    // One mutex is enough here because data flows only from the server. It stays held during a
    // blocking Read, which Cancel can interrupt because it does not lock.
    std::lock_guard lock(mu_);
    if (!finished_) {
      ResultStreamProto message;
      if (stream_->Read(&message)) return std::optional<ResultStreamProto>(std::move(message));
      ::grpc::Status status = stream_->Finish();
      finished_ = true;
      if (!status.ok()) error_ = RpcError(status, StatusFromPeer(*context_, status), conn_->Closed());
    }
    if (error_) return Fail(*error_);
    return std::optional<ResultStreamProto>();
  }

  void Cancel() override { context_->TryCancel(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<::grpc::ClientContext> context_;
  std::unique_ptr<::grpc::ClientReader<ResultStreamProto>> stream_;
  std::mutex mu_;
  bool finished_ = false;
  std::optional<Error> error_;
};

}  // namespace

void PrepareContext(::grpc::ClientContext& context, const std::string& auth,
                    std::optional<std::chrono::nanoseconds> timeout) {
  // The entry is added even when auth is empty, so the server sees it on every call prepared here.
  context.AddMetadata("auth", auth);
  if (timeout) {
    // Without a timeout gRPC applies no deadline, which is what the long-lived streams pass. The
    // cast is needed because the system clock's tick may be coarser than a nanosecond.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));
  }
}

std::shared_ptr<Connection> Connection::Create(const std::string& target,
                                               const std::shared_ptr<::grpc::ChannelCredentials>& credentials,
                                               const ::grpc::ChannelArguments& args) {
  auto channel = ::grpc::CreateCustomChannel(target, credentials, args);
  if (!channel) return nullptr;
  // The constructor is private, which rules out make_shared. The channel is stored first because
  // the stub and the upload method are both built from it.
  std::shared_ptr<Connection> conn(new Connection());
  conn->channel_ = std::move(channel);
  conn->stub_ = qv_recorder::Recorder::NewStub(conn->channel_);
  conn->upload_method_.emplace(kUploadMethod, ::grpc::internal::RpcMethod::BIDI_STREAMING, conn->channel_);
  return conn;
}

bool Connection::Attach(::grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  // The check and the insertion share one lock with Close, so a call is either refused here or is
  // in the set that Close cancels.
  if (closed_) return false;
  calls_.insert(context);
  return true;
}

void Connection::Detach(::grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  calls_.erase(context);
}

void Connection::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Entries stay in the set until their owners detach them. Detach waits for this lock, so no
  // context is destroyed while the loop uses it.
  for (auto* context : calls_) context->TryCancel();
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Connection::ClosingError() {
  return Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
}

Result<std::shared_ptr<UploadStream>> Connection::OpenUpload(const std::string& auth) {
  auto context = std::make_unique<::grpc::ClientContext>();
  PrepareContext(*context, auth, std::nullopt);
  // The set holds a raw pointer. Moving the unique_ptr into the stream leaves the context at the
  // same address, and the stream's destructor removes the entry.
  if (!Attach(context.get())) return Fail(ClosingError());
  return std::shared_ptr<UploadStream>(std::make_shared<GrpcUploadStream>(shared_from_this(), std::move(context)));
}

Result<std::shared_ptr<ResultsStream>> Connection::OpenResults(const std::string& auth) {
  auto context = std::make_unique<::grpc::ClientContext>();
  PrepareContext(*context, auth, std::nullopt);
  if (!Attach(context.get())) return Fail(ClosingError());
  return std::shared_ptr<ResultsStream>(
      std::make_shared<GrpcResultsStream>(shared_from_this(), std::move(context)));
}

}  // namespace qv::grpc
