// The recorder protocol's messages and service stub, generated at build time
// from qv-recorder.proto. Only the server link includes the generated code.
#pragma once

#include "grpc/qv-recorder.grpc.pb.h"  // IWYU pragma: export
#include "grpc/qv-recorder.pb.h"       // IWYU pragma: export

namespace qv::grpc {

// Full method paths, "/qv_recorder.Recorder/<method>".
inline constexpr const char* kMethodPrefix = "/qv_recorder.Recorder/";
// The upload stream's full method path.
inline constexpr const char* kUploadMethod = "/qv_recorder.Recorder/upload";

}  // namespace qv::grpc
