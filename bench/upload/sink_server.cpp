/*
 * Runs a gRPC server that discards uploads in a forked child process, so its work is not part of
 * the calling process. Start forks, and the child binds a free loopback port and sends the number
 * back through one pipe. A second pipe carries no data: the child serves until the parent's end
 * closes, which Stop does before it waits for the child to exit. Within an upload, the client's
 * initial message comes first, then data chunks in unbroken order, each answered with the new
 * confirmed position.
 */
#include "sink_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "grpc/protocol.h"

namespace qv::bench::upload {
namespace {

using ::grpc::ServerContext;
using ::grpc::Status;
using namespace qv_recorder;

class SinkService final : public Recorder::Service {
 public:
  Status check(ServerContext*, const ClientInfoProto*, RegistrationInfoProto* response) override {
    response->set_ok(true);
    return Status::OK;
  }
  Status recordingStarted(ServerContext*, const RecordingStartedProto*, RecordingInfoProto* response) override {
    // Atomic because gRPC may run handlers on several threads at once; the ids run 1001, 1002 and
    // so on.
    response->set_recording_id(next_id_.fetch_add(1));
    return Status::OK;
  }
  Status recordingComplete(ServerContext*, const RecordingCompleteProto*, EmptyProto*) override { return Status::OK; }
  Status progress(ServerContext*, const ProgressProto*, EmptyProto*) override { return Status::OK; }
  Status uploadingComplete(ServerContext*, const UploadingCompleteProto*, EmptyProto*) override { return Status::OK; }
  Status results(ServerContext*, const EmptyProto*, ::grpc::ServerWriter<ResultStreamProto>*) override {
    return Status::OK;
  }
  Status ping(ServerContext*, const EmptyProto*, EmptyProto*) override { return Status::OK; }
  Status sendLogs(ServerContext*, const SendLogsRequestProto*, EmptyProto*) override { return Status::OK; }

  // Holds nothing: every file starts at 0, and each chunk is confirmed up to
  // its end as soon as it arrives, as the recording test server does by
  // default.
  Status upload(ServerContext*, ::grpc::ServerReaderWriter<UploadResponseProto, UploadStreamProto>* stream) override {
    UploadStreamProto message;
    if (!stream->Read(&message)) return Status::OK;
    if (!message.has_initial()) {
      return Status(::grpc::StatusCode::INVALID_ARGUMENT, "the first message must carry initial");
    }
    UploadResponseProto response;
    response.set_confirmed_position(0);
    if (!stream->Write(response)) return Status(::grpc::StatusCode::CANCELLED, "client went away");
    int64_t held = 0;
    while (stream->Read(&message)) {
      if (!message.has_data()) continue;
      // Chunks must be contiguous: after 65536 bytes from position 0, the next one must say 65536.
      // A gap or a repeat ends the call.
      if (message.position() != held) {
        return Status(::grpc::StatusCode::FAILED_PRECONDITION, "unexpected position");
      }
      held += static_cast<int64_t>(message.data().size());
      response.set_confirmed_position(held);
      if (!stream->Write(response)) return Status(::grpc::StatusCode::CANCELLED, "client went away");
    }
    return Status::OK;
  }

 private:
  std::atomic<int64_t> next_id_{1001};
};

// The child: serves until the parent's end of `keep_alive` closes.
[[noreturn]] void ServeChild(int port_out, int keep_alive) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SinkService service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose; BuildAndStart fills in `port`, which stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  // Zero strikes means that no number of early pings makes the server drop the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) ::_exit(1);
  if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(port_out);
  char byte;
  // Blocks until end of file, which comes only once every copy of the write end is closed, hence
  // the child closes its own after the fork.
  while (::read(keep_alive, &byte, 1) != 0) {
  }
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  ::_exit(0);
}

}  // namespace

SinkServerProcess::~SinkServerProcess() { Stop(); }

bool SinkServerProcess::Start() {
  int port_pipe[2];
  int alive_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(alive_pipe, O_CLOEXEC) != 0) return false;
  // fork copies only the calling thread, so the server and its threads are created afterwards, in
  // the child.
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::close(port_pipe[0]);
    ::close(alive_pipe[1]);
    ServeChild(port_pipe[1], alive_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(alive_pipe[0]);
  keep_alive_fd_ = alive_pipe[1];
  int port = 0;
  // Waits until the server is up. If the child exits early, the read returns 0, since the parent
  // has closed its own write end.
  const bool got = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);
  if (!got) {
    Stop();
    return false;
  }
  address_ = "127.0.0.1:" + std::to_string(port);
  return true;
}

void SinkServerProcess::Stop() {
  // Must precede waitpid, which would otherwise wait for a child that is still serving.
  if (keep_alive_fd_ >= 0) {
    ::close(keep_alive_fd_);
    keep_alive_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second Stop, such as the destructor's, do nothing.
    pid_ = -1;
  }
}

}  // namespace qv::bench::upload
