/*
 * Implements a scriptable Recorder service whose handlers and control methods meet in one
 * mutex-guarded State. A handler first goes through Begin, which records the call and applies a
 * scripted stall or error, and then does its own work on the keys, recordings or files. Uploads
 * also follow an UploadScript that decides what is confirmed and when the stream breaks. State
 * belongs to the RecordingServer object and not to the running gRPC server, so stored files,
 * scripts and recorded calls survive Stop and Restart.
 */
#include "tools/recording_server/recording_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "grpc/protocol.h"

namespace qv::tools::recording_server {

using ::grpc::ServerContext;
using ::grpc::StatusCode;
using namespace qv_recorder;

// Shared by the control methods and the service through a shared_ptr. Hold mu for access to the
// members below, apart from storage_dir, which is set in the constructor before a server runs and
// only read afterwards.
struct RecordingServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // calls arrived, stopping, upload handlers ended

  std::map<std::string, std::string> keys;  // key -> satellite data JSON
  struct ScriptedError {
    StatusCode code;
    std::string message;
    int times;
  };
  // Keyed by method name, the same literal that each handler passes to Begin.
  std::map<std::string, ScriptedError> errors;
  std::set<std::string> stalled;
  UploadScript default_script;
  // Looked up by file name alone, so one script covers that name in every recording; other names
  // use default_script.
  std::map<std::string, UploadScript> scripts;
  std::vector<std::string> results;

  // Shared pointers, because a handler goes on adding to its record after it is listed here, and
  // must still own it if ClearCalls empties the list.
  std::vector<std::shared_ptr<CallRecord>> calls;
  // Keyed by recording id and file name. An entry outlives its upload stream, which is what lets a
  // later stream resume from the bytes held.
  std::map<std::pair<int64_t, std::string>, StoredFile> files;
  std::map<int64_t, int64_t> recordings;  // on_device_start_time_ms -> recording id
  int64_t next_recording_id = 1001;
  int open_uploads = 0;
  bool stopping = false;
  std::filesystem::path storage_dir;

  // Records the call and returns the scripted failure for it, if any. A
  // stalled method waits here until the client gives up or the server stops.
  // A unary or server-streaming call passes its request to be recorded with it.
  std::pair<std::shared_ptr<CallRecord>, std::optional<::grpc::Status>> Begin(
      const std::string& method, ServerContext* ctx, const google::protobuf::Message* request = nullptr) {
    auto record = std::make_shared<CallRecord>();
    record->method = method;
    // The record is still private to this thread here, so it can be filled without the lock until
    // it is pushed to calls.
    if (request) record->requests.push_back(request->SerializeAsString());
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("auth"); it != md.end()) record->auth = std::string(it->second.data(), it->second.size());
    // A call without a deadline arrives with one in the far future.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->deadline() -
                                                                      std::chrono::system_clock::now());
    // Anything a year or more away counts as no deadline, and the field is left as it was.
    if (left < std::chrono::hours(24 * 365)) record->deadline = left;
    std::unique_lock lock(mu);
    // Recording comes before the stall and error checks, so calls that are made to fail or hang
    // still show up in Calls and WaitForCalls.
    calls.push_back(record);
    cv.notify_all();
    // A stall takes precedence over a scripted error. Client cancellation does not signal cv,
    // hence the wait in 20 ms slices; wait_for releases mu meanwhile, so other calls go on.
    if (stalled.contains(method)) {
      while (!stopping && !ctx->IsCancelled()) cv.wait_for(lock, std::chrono::milliseconds(20));
      return {record, ::grpc::Status(StatusCode::CANCELLED, "stalled call abandoned")};
    }
    if (auto it = errors.find(method); it != errors.end()) {
      ::grpc::Status status(it->second.code, it->second.message);
      // The status was copied above because erase destroys the entry. With times 2, two calls fail
      // and the third passes; a negative count is not decremented and lasts until it is cleared or
      // replaced.
      if (it->second.times > 0 && --it->second.times == 0) errors.erase(it);
      return {record, status};
    }
    return {record, std::nullopt};
  }

  // Adds one streamed message to a call that is already listed. It takes mu itself, so the caller
  // must not hold it.
  void AddRequest(const std::shared_ptr<CallRecord>& record, const google::protobuf::Message& message) {
    std::string wire;
    message.SerializeToString(&wire);
    std::lock_guard lock(mu);
    record->requests.push_back(std::move(wire));
    cv.notify_all();
  }

  // Writes to storage_dir/recording_id/name, replacing an earlier copy; with no storage_dir, files
  // live in memory only. Upload calls it without mu, on a snapshot, so disk work does not hold up
  // other calls. The name is joined to the path as it is and must have passed ValidFileName.
  void Persist(int64_t recording_id, const std::string& name, const StoredFile& file) {
    if (storage_dir.empty()) return;
    std::error_code ec;
    auto dir = storage_dir / std::to_string(recording_id);
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
  }
};

namespace {

// A file name from the client: one plain path element.
bool ValidFileName(const std::string& name) {
  // "." and ".." would name the recording's own folder or its parent instead of a file in it.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    // A NUL is legal in a std::string but would end the path early once it is passed on as a C
    // string.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

class Service final : public Recorder::Service {
 public:
  explicit Service(std::shared_ptr<RecordingServer::State> state) : s_(std::move(state)) {}

  ::grpc::Status check(ServerContext* ctx, const ClientInfoProto* request, RegistrationInfoProto* response) override {
    auto [record, failure] = s_->Begin("check", ctx, request);
    if (failure) return *failure;
    std::lock_guard lock(s_->mu);
    if (record->auth) {
      if (auto it = s_->keys.find(*record->auth); it != s_->keys.end()) {
        response->set_ok(true);
        response->set_satellite_data_json(it->second);
      }
    }
    // A missing or unknown key is not an RPC error: the call succeeds with ok left unset.
    return ::grpc::Status::OK;
  }

  ::grpc::Status recordingStarted(ServerContext* ctx, const RecordingStartedProto* request,
                                  RecordingInfoProto* response) override {
    auto [record, failure] = s_->Begin("recordingStarted", ctx, request);
    if (failure) return *failure;
    std::lock_guard lock(s_->mu);
    // The start time identifies a recording, which makes a repeated call harmless. The first start
    // time gets 1001, the same one again gets 1001 with already_started set, and a different one
    // gets 1002.
    auto [it, inserted] = s_->recordings.try_emplace(request->on_device_start_time_ms(), s_->next_recording_id);
    if (inserted) ++s_->next_recording_id;
    response->set_recording_id(it->second);
    response->set_already_started(!inserted);
    return ::grpc::Status::OK;
  }

  ::grpc::Status recordingComplete(ServerContext* ctx, const RecordingCompleteProto* request, EmptyProto*) override {
    auto [record, failure] = s_->Begin("recordingComplete", ctx, request);
    return failure ? *failure : ::grpc::Status::OK;
  }

  ::grpc::Status progress(ServerContext* ctx, const ProgressProto* request, EmptyProto*) override {
    auto [record, failure] = s_->Begin("progress", ctx, request);
    return failure ? *failure : ::grpc::Status::OK;
  }

  ::grpc::Status uploadingComplete(ServerContext* ctx, const UploadingCompleteProto* request, EmptyProto*) override {
    auto [record, failure] = s_->Begin("uploadingComplete", ctx, request);
    if (failure) return *failure;
    std::lock_guard lock(s_->mu);
    for (const auto& file : request->files()) {
      // Each listed file must have been completed under this recording id; the first that is not
      // fails the call. An empty list succeeds.
      auto it = s_->files.find({request->recording_id(), file.filename()});
      if (it == s_->files.end() || !it->second.complete) {
        return ::grpc::Status(StatusCode::FAILED_PRECONDITION,
                              fmt::format("file {} of recording {} is not complete", file.filename(),
                                          request->recording_id()));
      }
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status results(ServerContext* ctx, const EmptyProto* request,
                         ::grpc::ServerWriter<ResultStreamProto>* writer) override {
    auto [record, failure] = s_->Begin("results", ctx, request);
    if (failure) return *failure;
    std::vector<std::string> texts;
    {
      std::lock_guard lock(s_->mu);
      // Copied so that mu is not held during Write, which can block on a slow client.
      texts = s_->results;
    }
    for (const auto& text : texts) {
      ResultStreamProto message;
      message.set_source_text(text);
      if (!writer->Write(message)) break;
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status ping(ServerContext* ctx, const EmptyProto* request, EmptyProto*) override {
    auto [record, failure] = s_->Begin("ping", ctx, request);
    return failure ? *failure : ::grpc::Status::OK;
  }

  ::grpc::Status sendLogs(ServerContext* ctx, const SendLogsRequestProto* request, EmptyProto*) override {
    auto [record, failure] = s_->Begin("sendLogs", ctx, request);
    return failure ? *failure : ::grpc::Status::OK;
  }

  ::grpc::Status upload(ServerContext* ctx,
                        ::grpc::ServerReaderWriter<UploadResponseProto, UploadStreamProto>* stream) override {
    {
      std::lock_guard lock(s_->mu);
      // Counting is kept in this wrapper so that each of the many returns in Upload brings the
      // count down again.
      ++s_->open_uploads;
    }
    ::grpc::Status status = Upload(ctx, stream);
    std::lock_guard lock(s_->mu);
    --s_->open_uploads;
    s_->cv.notify_all();
    return status;
  }

 private:
  ::grpc::Status Upload(ServerContext* ctx,
                        ::grpc::ServerReaderWriter<UploadResponseProto, UploadStreamProto>* stream) {
    // The request messages are not known yet, so none is passed; AddRequest adds them as they
    // arrive.
    auto [record, failure] = s_->Begin("upload", ctx);
    UploadStreamProto message;
    // The first message is read even when a failure is scripted, so that it is recorded before the
    // error goes back.
    if (!stream->Read(&message)) {
      std::lock_guard lock(s_->mu);
      record->half_closed = true;
      return failure ? *failure : ::grpc::Status::OK;
    }
    s_->AddRequest(record, message);
    if (failure) return *failure;
    if (!message.has_initial()) {
      return ::grpc::Status(StatusCode::INVALID_ARGUMENT, "the first message must carry initial");
    }
    // Copied, because the loop below reads later messages into the same object.
    const UploadStreamParamsProto params = message.initial();
    const int64_t recording_id = params.recording_id();
    const std::string name = params.filename();
    if (!ValidFileName(name)) return ::grpc::Status(StatusCode::INVALID_ARGUMENT, "invalid file name");

    UploadScript script;
    UploadResponseProto first;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->scripts.find(name);
      script = it != s_->scripts.end() ? it->second : s_->default_script;
      // A refused upload is turned away before files is touched, so it leaves no entry behind.
      if (!script.refuse) {
        StoredFile& file = s_->files[{recording_id, name}];
        params.SerializeToString(&file.params);
        if (file.complete) {
          first.set_completed(true);
        } else {
          // Normally the number of bytes held, which tells the client where to resume. A scripted
          // initial_position replaces it: with 500 bytes held and a value of 200, the client is
          // told 200.
          first.set_confirmed_position(script.initial_position.value_or(static_cast<int64_t>(file.data.size())));
        }
      }
    }
    if (script.refuse) return ::grpc::Status(script.refuse->first, script.refuse->second);
    if (!stream->Write(first)) return ::grpc::Status(StatusCode::CANCELLED, "client went away");

    int64_t received = 0;
    int64_t last_confirmed = first.confirmed_position();
    int chunks = 0;
    bool regression_done = false;
    bool reset_done = false;
    // Sends one confirmation and returns false once the stream can no longer be written. It locks
    // mu for itself, so call it without the lock.
    auto confirm = [&]() -> bool {
      UploadResponseProto response;
      int64_t held;
      {
        std::lock_guard lock(s_->mu);
        held = static_cast<int64_t>(s_->files[{recording_id, name}].data.size());
      }
      // Starts from the bytes held, shifted by beyond: 300 held and beyond 50 confirms 350.
      int64_t value = held + script.beyond;
      // One-time step back. With at 200 and by 64, the first confirmation at 300 held bytes says
      // 236, and later ones are normal again. It does not include beyond, and it wins over a reset
      // that is due at the same time.
      if (script.regression && !regression_done && held >= script.regression->at) {
        value = held - script.regression->by;
        regression_done = true;
      } else if (script.reset_after && !reset_done && last_confirmed > *script.reset_after) {
        // One-time drop to zero, judged by the previous confirmation and not by the bytes held.
        // With reset_after 100 and confirmations of 80 and 160, the next one is 0.
        value = 0;
        reset_done = true;
      }
      response.set_confirmed_position(value);
      last_confirmed = value;
      return stream->Write(response);
    };

    while (stream->Read(&message)) {
      s_->AddRequest(record, message);
      if (message.has_data()) {
        const std::string& data = message.data();
        const int64_t position = message.position();
        {
          std::lock_guard lock(s_->mu);
          StoredFile& file = s_->files[{recording_id, name}];
          // Data may overlap what is held but must not leave a gap: with 10 bytes held, position
          // 10 appends, 6 overwrites and 11 is refused.
          if (position < 0 || position > static_cast<int64_t>(file.data.size())) {
            return ::grpc::Status(StatusCode::FAILED_PRECONDITION,
                                  fmt::format("unexpected position {}, holding {} bytes", position,
                                              file.data.size()));
          }
          // Grows the file only if the chunk reaches past its end. Eight bytes at position 6 of a
          // 10-byte file make it 14 bytes long; a chunk that lies inside leaves the tail in place.
          if (file.data.size() < position + data.size()) file.data.resize(position + data.size());
          file.data.replace(position, data.size(), data);
        }
        received += static_cast<int64_t>(data.size());
        ++chunks;
        // Counts the bytes received on this stream, resent ones included, not the file size. With
        // a limit of 100 and chunks of 40, the break comes after the third chunk. All 120 bytes
        // are already stored, so a new stream can resume behind them.
        if (script.break_after_bytes && received >= *script.break_after_bytes) {
          return ::grpc::Status(StatusCode::UNAVAILABLE, "upload stream broken by the test server");
        }
        // With every_n 3, chunks 3, 6 and 9 are confirmed. The max keeps a zero or negative
        // every_n from being used as the divisor and treats it as 1.
        bool send = script.confirm == UploadScript::Confirm::kPerChunk ||
                    (script.confirm == UploadScript::Confirm::kEveryN && chunks % std::max(1, script.every_n) == 0);
        if (send && !confirm()) return ::grpc::Status(StatusCode::CANCELLED, "client went away");
      }
      // Checked after the data, so a message that carries both has its bytes stored before the
      // file is marked complete.
      if (message.has_complete() && message.complete()) {
        StoredFile snapshot;
        {
          std::lock_guard lock(s_->mu);
          StoredFile& file = s_->files[{recording_id, name}];
          file.complete = true;
          file.frame_count = message.has_frame_count() ? std::optional<int32_t>(message.frame_count()) : std::nullopt;
          snapshot = file;
        }
        s_->Persist(recording_id, name, snapshot);
        // kEveryN may have left the last chunks unconfirmed and kAtEnd has confirmed none so far.
        // kPerChunk has already answered every chunk.
        if (script.confirm == UploadScript::Confirm::kEveryN || script.confirm == UploadScript::Confirm::kAtEnd) {
          confirm();
        }
      }
    }
    {
      std::unique_lock lock(s_->mu);
      // Set before the never_end wait, so that a test can see the client's half-close while the
      // stream is still held open.
      record->half_closed = true;
      s_->cv.notify_all();
      if (script.never_end) {
        while (!s_->stopping && !ctx->IsCancelled()) s_->cv.wait_for(lock, std::chrono::milliseconds(20));
        return ::grpc::Status(StatusCode::CANCELLED, "stream abandoned");
      }
    }
    return ::grpc::Status::OK;
  }

  std::shared_ptr<RecordingServer::State> s_;
};

}  // namespace

// Exists only while the server runs. Members are destroyed in reverse order, so the gRPC server
// goes before the service it calls into.
struct RecordingServer::Runtime {
  std::unique_ptr<Service> service;
  std::unique_ptr<::grpc::Server> server;
};

RecordingServer::RecordingServer(ServerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->storage_dir = options_.storage_dir;
}

RecordingServer::~RecordingServer() { Stop(); }

// Does nothing when already running. On failure runtime_ stays empty and port_ keeps its value, so
// Start can be called again.
Status RecordingServer::Start() {
  if (runtime_) return Ok();
  std::string address = options_.listen_address;
  if (port_ != 0) {
    auto colon = address.rfind(':');
    address = address.substr(0, colon) + ":" + std::to_string(port_);
  }
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  // TLS needs both the chain and the key; with either one empty the server speaks plaintext.
  if (!options_.tls_cert_chain.empty() && !options_.tls_private_key.empty()) {
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options_.tls_private_key, options_.tls_cert_chain});
    credentials = ::grpc::SslServerCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }
  {
    std::lock_guard lock(state_->mu);
    // Must be cleared before the server accepts calls, or a stalled method after a restart would
    // return at once.
    state_->stopping = false;
  }
  auto runtime = std::make_unique<Runtime>();
  runtime->service = std::make_unique<Service>(state_);
  ::grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(address, credentials, &selected);
  builder.RegisterService(runtime->service.get());
  // Accept the client's keep-alive pings, also on an idle connection.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  // With zero strikes allowed, gRPC does not close a connection for pinging too often.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  runtime->server = builder.BuildAndStart();
  if (!runtime->server || selected == 0) return Failf("recording server: cannot listen on {}", address);
  port_ = selected;
  runtime_ = std::move(runtime);
  return Ok();
}

// Can be called repeatedly, and the destructor relies on that. The stopping flag goes up first so
// that waiting handlers leave. The immediate deadline then cancels the remaining calls, and Wait
// returns before the service is destroyed.
void RecordingServer::Stop() {
  if (!runtime_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  runtime_->server->Shutdown(std::chrono::system_clock::now());
  runtime_->server->Wait();
  runtime_.reset();
}

Status RecordingServer::Restart() {
  Stop();
  return Start();
}

bool RecordingServer::Running() const { return runtime_ != nullptr; }
int RecordingServer::Port() const { return port_; }

// Joins the configured host with the port actually bound, which differ when the configured port is
// 0.
std::string RecordingServer::Address() const {
  auto colon = options_.listen_address.rfind(':');
  return options_.listen_address.substr(0, colon) + ":" + std::to_string(port_);
}

void RecordingServer::AcceptKey(const std::string& key, const std::string& satellite_data_json) {
  std::lock_guard lock(state_->mu);
  state_->keys[key] = satellite_data_json;
}

void RecordingServer::SetError(const std::string& method, StatusCode code, const std::string& message, int times) {
  std::lock_guard lock(state_->mu);
  // Zero calls to fail means no scripted error, so an existing one is removed. Begin relies on
  // stored counts not being zero.
  if (times == 0) {
    state_->errors.erase(method);
    return;
  }
  state_->errors[method] = State::ScriptedError{code, message, times};
}

void RecordingServer::ClearError(const std::string& method) {
  std::lock_guard lock(state_->mu);
  state_->errors.erase(method);
}

// Calls already waiting in Begin are not released by turning the stall off; they end on
// cancellation or Stop.
void RecordingServer::SetStall(const std::string& method, bool stall) {
  std::lock_guard lock(state_->mu);
  if (stall) {
    state_->stalled.insert(method);
  } else {
    state_->stalled.erase(method);
  }
}

// Upload copies its script at the start, so a change affects later streams and not those under
// way.
void RecordingServer::SetUploadScript(const UploadScript& script) {
  std::lock_guard lock(state_->mu);
  state_->default_script = script;
}

void RecordingServer::SetUploadScript(const std::string& filename, const UploadScript& script) {
  std::lock_guard lock(state_->mu);
  state_->scripts[filename] = script;
}

void RecordingServer::SetResults(std::vector<std::string> texts) {
  std::lock_guard lock(state_->mu);
  state_->results = std::move(texts);
}

// Sets up what an earlier upload would have left: the next upload of this name is told the size of
// data as its position, or that the file is completed. Nothing is written to storage_dir.
void RecordingServer::PutFile(int64_t recording_id, const std::string& name, std::string data, bool complete) {
  std::lock_guard lock(state_->mu);
  StoredFile& file = state_->files[{recording_id, name}];
  file.data = std::move(data);
  file.complete = complete;
}

// Returns copies taken under the lock, because handlers may still be adding requests to the live
// records.
std::vector<CallRecord> RecordingServer::Calls() const {
  std::lock_guard lock(state_->mu);
  std::vector<CallRecord> out;
  for (const auto& call : state_->calls) out.push_back(*call);
  return out;
}

std::vector<CallRecord> RecordingServer::Calls(std::string_view method) const {
  std::lock_guard lock(state_->mu);
  std::vector<CallRecord> out;
  for (const auto& call : state_->calls) {
    if (call->method == method) out.push_back(*call);
  }
  return out;
}

std::size_t RecordingServer::CallCount(std::string_view method) const { return Calls(method).size(); }

// Counts calls that have arrived, finished or not, since the last ClearCalls. Returns false if
// fewer than n are there when the timeout ends; n of 0 succeeds at once.
bool RecordingServer::WaitForCalls(std::string_view method, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& call : state_->calls) count += call->method == method;
    return count >= n;
  });
}

// The result is a copy and may show a partial upload; check its complete flag.
std::optional<StoredFile> RecordingServer::File(int64_t recording_id, const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find({recording_id, name});
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

int RecordingServer::OpenUploads() const {
  std::lock_guard lock(state_->mu);
  return state_->open_uploads;
}

// Running handlers keep their own reference to their record, but what they add from now on no
// longer appears in Calls.
void RecordingServer::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

}  // namespace qv::tools::recording_server
