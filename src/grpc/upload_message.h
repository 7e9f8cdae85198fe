// The upload stream's data message in the transport's own buffer, built
// without copying the file's bytes. Internal to the server link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/support/byte_buffer.h>

namespace qv::grpc {

// The serialised UploadStreamProto {data, position, send_timestamp_ms}, byte
// for byte what the message's own serialisation gives: the field headers are
// written here and `data` is referenced by the buffer, which keeps it alive
// for as long as the buffer or the transport holds it.
::grpc::ByteBuffer DataMessageBuffer(std::shared_ptr<const std::string> data, int64_t position,
                                     int64_t send_timestamp_ms);

}  // namespace qv::grpc
