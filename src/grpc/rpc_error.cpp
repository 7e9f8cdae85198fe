#include "grpc/rpc_error.h"

#include <grpcpp/client_context.h>

#include <array>
#include <chrono>
#include <string>

#include <fmt/format.h>

namespace qv::grpc {

std::string RpcCodeName(::grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",       "Unimplemented",   "Internal",
      "Unavailable",        "DataLoss", "Unauthenticated"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[n];
  return fmt::format("Code({})", n);
}

Error RpcError(const ::grpc::Status& status, bool from_peer, bool closing) {
  std::string desc = status.error_message();
  if (closing && status.error_code() == ::grpc::StatusCode::CANCELLED) {
    // Cut off by our own close (the library may still name the peer).
    desc = "grpc: the client connection is closing";
  } else if (!from_peer) {
    switch (status.error_code()) {
      case ::grpc::StatusCode::UNAVAILABLE:
        desc = "connection error: " + desc;
        break;
      case ::grpc::StatusCode::DEADLINE_EXCEEDED:
        desc = "timeout: " + desc;
        break;
      default:
        break;
    }
  }
  return Error(fmt::format("rpc error: code = {} desc = {}", RpcCodeName(status.error_code()), desc));
}

bool StatusFromPeer(const ::grpc::ClientContext& context, const ::grpc::Status& status) {
  // A call that ran out of time ended by its own deadline, whatever the
  // diagnostic text says: it names the peer when the server had accepted the
  // call and held it, and the server's copy of our deadline may fire a moment
  // before our own clock reads it, so a "deadline exceeded" close to the
  // deadline counts as ours too.
  const auto deadline = context.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto slack = status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED ? std::chrono::milliseconds(100)
                                                                                     : std::chrono::milliseconds(0);
    if (std::chrono::system_clock::now() + slack >= deadline) return false;
  }
  return context.debug_error_string().find("Error received from peer") != std::string::npos;
}

}  // namespace qv::grpc
