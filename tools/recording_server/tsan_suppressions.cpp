// ThreadSanitizer suppressions for test binaries that run gRPC.
//
// Debian's gRPC, abseil, protobuf and OpenSSL libraries are not built with the
// sanitizer: their locks and atomics are invisible to it, so every report
// whose stack passes through them (or through gRPC's inline C++ wrappers) is
// noise. Races in our own code between our own threads are still reported.
// Link this file into each such test binary.
//
// gRPC joins its own worker threads (timer manager, executor) lazily, from a
// shut-down that may still be running on a detached thread when the process
// exits; a finished thread it has not joined yet is reported as a leak. Only
// threads created from inside gRPC's support library are exempt.
//
// Patterns match anywhere in a frame's function, file or module name unless
// anchored, so names are anchored with '^': an unanchored "grpc::" would also
// match qv::grpc, and "grpc_" the test binary's own path, silencing every
// report of our own code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:^grpc::\n"
         "race:^grpc_core::\n"
         "race:^grpc_event_engine::\n"
         "race:^gpr_\n"
         "race:^grpc_\n"
         "deadlock:libgrpc.so\n"
         "thread:libgpr.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n";
}
