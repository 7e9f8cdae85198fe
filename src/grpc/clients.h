// What the rest of the program sees of the server link: the account key
// source, connection events, the open streams and the narrow client
// interfaces through which the upload engine reaches the recording server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "grpc/protocol.h"

namespace qv::grpc {

// The account key in effect at this moment; none when signed out. The
// settings service implements it; the connection manager asks it on every
// call that carries the stored key.
class AuthKeyProvider {
 public:
  virtual ~AuthKeyProvider() = default;
  virtual std::optional<std::string> GetAuthKey() const = 0;
};

enum class ConnectionState : int {
  StateDisconnected = 0,
  StateConnecting = 1,
  StateConnected = 2,
};
// "disconnected", "connecting", "connected"; "unknown" for any other value.
std::string String(ConnectionState state);

enum class ConnectionEvent : int {
  EventConnected = 0,
  EventDisconnected = 1,
  EventReconnecting = 2,
  EventAuthFailed = 3,  // defined for subscribers; never raised
};
// "connected", "disconnected", "reconnecting", "auth_failed"; "unknown" otherwise.
std::string String(ConnectionEvent event);

class ConnectionEventSubscriber {
 public:
  virtual ~ConnectionEventSubscriber() = default;
  // `cause` is set with EventDisconnected and empty otherwise.
  virtual void OnConnectionEvent(ConnectionEvent event, const std::optional<Error>& cause) = 0;
};

// A plain function usable as a subscriber.
class ConnectionEventFunc final : public ConnectionEventSubscriber {
 public:
  using Fn = std::function<void(ConnectionEvent, const std::optional<Error>&)>;
  explicit ConnectionEventFunc(Fn fn) : fn_(std::move(fn)) {}
  void OnConnectionEvent(ConnectionEvent event, const std::optional<Error>& cause) override {
    if (fn_) fn_(event, cause);
  }

 private:
  Fn fn_;
};

// "no active gRPC connection": the manager holds no channel (or, for
// SendLogs, is not connected). Recognise it with Error::Is.
const Error& NoActiveConnection();

// One open upload stream: UploadStreamProto out, UploadResponseProto in.
// Send, CloseSend and Cancel may be called from any thread (sends are
// serialised); Recv from one reading thread at a time. The stream ends when
// both sides have closed it, when Cancel is called, or when its channel fails
// or is closed.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // Fails with "EOF" once the stream has ended; the reason comes from Recv.
  virtual Status Send(const qv_recorder::UploadStreamProto& message) = 0;
  // Sends the data message {data, position, send_timestamp_ms}: on the wire
  // the same bytes as Send of that message. The stream may hand `data` to the
  // transport without copying it; it then keeps a reference that can outlive
  // this call, so the bytes must not change once handed over.
  virtual Status SendData(std::shared_ptr<const std::string> data, int64_t position, int64_t send_timestamp_ms) {
    qv_recorder::UploadStreamProto message;
    message.set_data(*data);
    message.set_position(position);
    message.set_send_timestamp_ms(send_timestamp_ms);
    return Send(message);
  }
  // The next response; no value at the server's normal end of the stream; the
  // call's error when it failed.
  virtual Result<std::optional<qv_recorder::UploadResponseProto>> Recv() = 0;
  // Half-close: this side sends nothing more.
  virtual Status CloseSend() = 0;
  // Abandons the call at once; a blocked Send or Recv returns.
  virtual void Cancel() = 0;
};

// The results server stream; the program never opens it.
class ResultsStream {
 public:
  virtual ~ResultsStream() = default;
  virtual Result<std::optional<qv_recorder::ResultStreamProto>> Recv() = 0;
  virtual void Cancel() = 0;
};

// Used by the status sync and the background queue.
class GrpcStatusClient {
 public:
  virtual ~GrpcStatusClient() = default;
  virtual Status Ping() = 0;
  virtual Status Progress(const qv_recorder::ProgressProto& request) = 0;
  virtual Status RecordingComplete(const qv_recorder::RecordingCompleteProto& request) = 0;
  virtual Result<qv_recorder::RecordingInfoProto> RecordingStarted(
      const qv_recorder::RecordingStartedProto& request) = 0;
  virtual void SetOnConnectionRestored(std::function<void()> callback) = 0;
  virtual Status UploadingComplete(const qv_recorder::UploadingCompleteProto& request) = 0;
};

// Used by the file uploader: opens upload streams and counts the open ones.
class GrpcUploadClient {
 public:
  virtual ~GrpcUploadClient() = default;
  virtual void RegisterActiveUploader() = 0;
  virtual void UnregisterActiveUploader() = 0;
  virtual Result<std::shared_ptr<UploadStream>> Upload() = 0;
};

// Used by the uploader manager and the per-recording uploader, which narrow it
// to the two interfaces above.
class GrpcClient : public virtual GrpcStatusClient, public virtual GrpcUploadClient {};

}  // namespace qv::grpc

template <>
struct fmt::formatter<qv::grpc::ConnectionState> : fmt::formatter<std::string> {
  auto format(qv::grpc::ConnectionState s, format_context& ctx) const {
    return fmt::formatter<std::string>::format(qv::grpc::String(s), ctx);
  }
};
template <>
struct fmt::formatter<qv::grpc::ConnectionEvent> : fmt::formatter<std::string> {
  auto format(qv::grpc::ConnectionEvent e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(qv::grpc::String(e), ctx);
  }
};
