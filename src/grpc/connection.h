// One client channel to the recording server with its Recorder stub, the
// calls made on it and the streams opened on it. Internal to the server link.
//
// A closed connection cancels every call still running on it and refuses new
// ones, so that closing the channel ends its streams as the protocol expects.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "grpc/clients.h"
#include "grpc/protocol.h"
#include "grpc/rpc_error.h"

namespace qv::grpc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> Create(const std::string& target,
                                            const std::shared_ptr<::grpc::ChannelCredentials>& credentials,
                                            const ::grpc::ChannelArguments& args);

  qv_recorder::Recorder::Stub& Stub() { return *stub_; }
  // The upload call, for streams that write serialised messages.
  const ::grpc::internal::RpcMethod& UploadMethod() const { return *upload_method_; }
  const std::shared_ptr<::grpc::Channel>& Channel() const { return channel_; }

  // Registers a call; false (and the call is not made) once closed.
  bool Attach(::grpc::ClientContext* context);
  void Detach(::grpc::ClientContext* context);
  // Cancels every registered call; later calls fail at once.
  void Close();
  bool Closed() const;

  // One unary call. `timeout` empty: no deadline.
  template <typename Response, typename Request, typename Method>
  Result<Response> Call(Method method, const Request& request, std::optional<std::chrono::nanoseconds> timeout,
                        const std::string& auth);

  Result<std::shared_ptr<UploadStream>> OpenUpload(const std::string& auth);
  Result<std::shared_ptr<ResultsStream>> OpenResults(const std::string& auth);

  // The error of a call refused or cut off by Close.
  static Error ClosingError();

 private:
  Connection() = default;

  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<qv_recorder::Recorder::Stub> stub_;
  std::optional<::grpc::internal::RpcMethod> upload_method_;
  mutable std::mutex mu_;
  std::set<::grpc::ClientContext*> calls_;
  bool closed_ = false;
};

// Builds the context of one call: the "auth" entry and the deadline.
void PrepareContext(::grpc::ClientContext& context, const std::string& auth,
                    std::optional<std::chrono::nanoseconds> timeout);

template <typename Response, typename Request, typename Method>
Result<Response> Connection::Call(Method method, const Request& request,
                                  std::optional<std::chrono::nanoseconds> timeout, const std::string& auth) {
  ::grpc::ClientContext context;
  PrepareContext(context, auth, timeout);
  if (!Attach(&context)) return Fail(ClosingError());
  Response response;
  ::grpc::Status status = ((*stub_).*method)(&context, request, &response);
  Detach(&context);
  if (!status.ok()) return Fail(RpcError(status, StatusFromPeer(context, status), Closed()));
  return response;
}

}  // namespace qv::grpc
