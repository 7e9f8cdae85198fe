// Errors of failed calls, rendered the same way whichever side produced them:
// "rpc error: code = <Name> desc = <message>", the code named as in the
// protocol's canonical list (Canceled, DeadlineExceeded, Unavailable, ...).
//
// A status the server sent keeps its message verbatim. A status that the
// client library made up itself (the server never answered) carries words
// that callers classify on: an unreachable server reads "connection error:
// ..." (Unavailable) or "timeout: ..." (DeadlineExceeded), and a call cut
// off because its channel was closed reads "grpc: the client connection is
// closing".
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace grpc {
class ClientContext;
}

namespace qv::grpc {

// "OK", "Canceled", "Unknown", ..., "Unauthenticated"; "Code(<n>)" otherwise.
std::string RpcCodeName(::grpc::StatusCode code);

// `from_peer`: the status arrived from the server.
// `closing`: the call was cancelled because its channel was closed.
Error RpcError(const ::grpc::Status& status, bool from_peer, bool closing = false);

// Whether the status of a finished call came from the server, judged from the
// call's diagnostic text.
bool StatusFromPeer(const ::grpc::ClientContext& context, const ::grpc::Status& status);

}  // namespace qv::grpc
