/*
 * Keeps one live Connection to the recording server and routes the program's calls through it.
 * Most calls first run EnsureConnected, which dials when needed, then take a shared copy of the
 * connection and build the auth value afresh. A periodic ping detects a dead server; its failure
 * closes the channel, tells subscribers and starts a loop that redials with growing waits.
 * conn_mu_ serialises dialing, mu_ guards the shared state, and tasks_mu_ guards the background
 * threads. Where conn_mu_ and mu_ are both held, conn_mu_ is taken first.
 */
#include "grpc/connection_manager.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "grpc/connection.h"

namespace qv::grpc {

using qv_recorder::EmptyProto;
using qv_recorder::Recorder;

std::string String(ConnectionState state) {
  switch (state) {
    case ConnectionState::StateDisconnected: return "disconnected";
    case ConnectionState::StateConnecting: return "connecting";
    case ConnectionState::StateConnected: return "connected";
  }
  return "unknown";
}

std::string String(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::EventConnected: return "connected";
    case ConnectionEvent::EventDisconnected: return "disconnected";
    case ConnectionEvent::EventReconnecting: return "reconnecting";
    case ConnectionEvent::EventAuthFailed: return "auth_failed";
  }
  return "unknown";
}

const Error& NoActiveConnection() {
  // A function-local static is built once, on first use and thread-safely, so the returned
  // reference stays valid for callers that keep it.
  static const Error kError("no active gRPC connection");
  return kError;
}

// Accepts bytes 0x20 to 0x7E, the range a plain metadata value can carry. An empty key passes,
// which is how a signed-out client calls the server, and a key of exactly MaxAuthKeyLength bytes
// passes too. A tab, a line break or any byte of a UTF-8 multi-byte character is refused.
Status ValidateAuthKey(std::string_view key) {
  if (key.size() > MaxAuthKeyLength) {
    return Failf("invalid account key: longer than {} bytes", MaxAuthKeyLength);
  }
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return Fail("invalid account key: not printable ASCII");
  }
  return Ok();
}

qv_recorder::LogMessageProto ToLogMessageProto(const common::LogMessage& message) {
  qv_recorder::LogMessageProto out;
  out.set_timestamp(message.timestamp);
  // The level crosses by number, not by name, so the two enums have to keep matching values.
  out.set_level(static_cast<qv_recorder::LogLevelProto>(static_cast<int32_t>(message.level)));
  out.set_facility(message.facility);
  out.set_text(message.text);
  // The ids are set only when present, so a missing id stays unset in the message instead of
  // turning into an empty or zero value.
  if (message.recording_id) out.set_recording_id(*message.recording_id);
  if (message.recording_file_id) out.set_recording_file_id(*message.recording_file_id);
  return out;
}

namespace {

constexpr int kReconnectBackoffInitialMs = 250;
constexpr int kReconnectBackoffMaxMs = 500;

// Converts to the int that gRPC channel arguments take. Fractions of a millisecond are dropped, a
// negative duration becomes 0, and one too long for an int becomes INT_MAX instead of wrapping:
// 1.5 s gives 1500.
int Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace

GrpcConnectionManager::GrpcConnectionManager(GrpcConfig config, ManagerOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock()) {
  // A URL that does not parse leaves address_ empty and is not reported here; Connect parses it
  // again and returns the error. address_ is what BuildMeta later consults to decide whether the
  // key may travel.
  if (auto address = ParseServerAddress(config_.GrpcURL)) address_ = *address;
}

// Wakes the background tasks before joining them: the stop request ends ticker waits and reconnect
// sleeps, and closing the connection cancels calls in flight. The loop repeats because a task
// being joined may itself have spawned another, for instance a subscriber notification.
GrpcConnectionManager::~GrpcConnectionManager() {
  health_check_stop_.request_stop();
  SafeCloseConnection();
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      // The list is taken out under the lock and joined without it. A task that calls Spawn needs
      // tasks_mu_, so joining with the lock held could deadlock.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& task : tasks) {
      if (task.thread.get_id() == std::this_thread::get_id()) {
        task.thread.detach();  // the manager is released by one of its own tasks
      } else if (task.thread.joinable()) {
        task.thread.join();
      }
    }
  }
}

void GrpcConnectionManager::Spawn(std::function<void()> fn) {
  // The flag is shared between the thread and its list entry. It is set as the thread's last step,
  // so ReapTasks can join a marked thread with almost no wait.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  ReapTasks();
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void GrpcConnectionManager::ReapTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The caller holds tasks_mu_. The current thread is skipped because a thread cannot join
    // itself. Unfinished tasks stay in the list for a later Spawn or the destructor.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Connection> GrpcConnectionManager::CurrentConnection() const {
  std::shared_lock lock(mu_);
  // Returns a counted copy, so the Connection outlives a replacement or close that happens during
  // the caller's call; such a call is cancelled, not left with a dangling pointer.
  return conn_;
}

Result<std::string> GrpcConnectionManager::BuildMeta(const std::optional<std::string>& key) const {
  std::string value;
  // An explicit key wins, then the provider, then the configured key. A provider that reports no
  // key yields an empty value; it does not fall back to config_.AuthKey.
  if (key) {
    value = *key;
  } else {
    std::shared_ptr<AuthKeyProvider> provider;
    {
      std::shared_lock lock(mu_);
      // Only the pointer is copied under the lock. The provider is called after it is released, so
      // its code may call back into the manager without deadlocking.
      provider = auth_key_provider_;
    }
    if (provider) {
      value = provider->GetAuthKey().value_or("");
    } else {
      value = config_.AuthKey.value_or("");
    }
  }
  // A key crosses the network in the clear only to this machine.
  if (address_ && !address_->KeyMayTravel()) value.clear();
  // Checked after the clearing step, so a malformed key fails the call only where it would really
  // be sent. For a plain http address on another machine the value is empty by now and passes.
  if (auto valid = ValidateAuthKey(value); !valid) return Fail(valid.error());
  return value;
}

std::string GrpcConnectionManager::PingMeta() const {
  // A ping does not depend on the key (a signed-out client pings with an
  // empty one), so a stored key that may not travel is left out rather than
  // making the server unreachable.
  auto meta = BuildMeta(std::nullopt);
  return meta ? *meta : std::string();
}

Status GrpcConnectionManager::PingOn(Connection& conn) {
  // Pings the connection it is given, not conn_, which lets Connect test a new channel before
  // other callers can see it.
  auto r = conn.Call<EmptyProto>(&Recorder::Stub::ping, EmptyProto(), options_.ping_timeout, PingMeta());
  if (!r) return Fail(r.error());
  return Ok();
}

Status GrpcConnectionManager::Connect() {
  // Held for the whole attempt, ping included, so one dial runs at a time. If two threads find the
  // link down, the second waits here, then sees StateConnected below and returns without dialing
  // again. mu_ is held only briefly, so GetState can report StateConnecting meanwhile.
  std::lock_guard conn_lock(conn_mu_);
  {
    std::unique_lock lock(mu_);
    if (state_ == ConnectionState::StateConnected && conn_) return Ok();
    state_ = ConnectionState::StateConnecting;
  }
  // Takes mu_ itself, so it must be called without that lock held.
  auto set_disconnected = [this] {
    std::unique_lock lock(mu_);
    state_ = ConnectionState::StateDisconnected;
  };

  auto address = ParseServerAddress(config_.GrpcURL);
  // A bad URL returns an error without raising an event, unlike the channel and ping failures
  // below, which raise EventDisconnected.
  if (!address) {
    set_disconnected();
    return WrapFail("failed to parse gRPC URL", address.error());
  }
  const std::string target = address->Address();
  if (!address->KeyMayTravel()) {
    Logf("[gRPC] WARNING: {} is not an https address; the account key is not sent over this unencrypted "
         "connection",
         target);
  }

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (address->tls) {
    ::grpc::SslCredentialsOptions ssl;
    // If this is empty, gRPC uses its default root certificates.
    ssl.pem_root_certs = options_.tls_root_certificates;
    credentials = ::grpc::SslCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(options_.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(options_.keepalive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle channel: by default the transport stops after two
  // pings without data, and the channel goes idle after 30 minutes.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Every channel makes its own connection: a new channel after a failure
  // dials at once instead of inheriting a shared connection's back-off.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The channel's own reconnect back-off grows to 120 s by default (attempts
  // seen 5 s apart after a short outage), so a server that came back waited
  // seconds for its first request. Kept short, the first attempt after the
  // server's return lands within half a second; the connect timeout itself
  // keeps its default.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffInitialMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectBackoffMaxMs);

  auto conn = Connection::Create(target, credentials, args);
  if (!conn) {
    set_disconnected();
    Error cause("could not create a channel to " + target);
    NotifySubscribers(ConnectionEvent::EventDisconnected, cause);
    return WrapFail("failed to connect to gRPC server", cause);
  }
  // Creating a channel does not contact the server, as gRPC connects lazily. The ping is what
  // proves the server reachable, and the connection is published only after it succeeds.
  if (auto ping = PingOn(*conn); !ping) {
    conn->Close();
    set_disconnected();
    NotifySubscribers(ConnectionEvent::EventDisconnected, ping.error());
    return WrapFail("failed to ping gRPC server", ping.error());
  }
  {
    std::unique_lock lock(mu_);
    // Any earlier connection is closed before it is replaced, so its streams end instead of
    // running on unseen. Pointer and state change under one lock, so readers find them in step.
    if (conn_) conn_->Close();
    conn_ = conn;
    state_ = ConnectionState::StateConnected;
  }
  // Runs after mu_ is released because NotifySubscribers locks it again, and a shared_mutex must
  // not be locked twice by one thread.
  NotifySubscribers(ConnectionEvent::EventConnected, std::nullopt);
  Logf("[gRPC] Connection established to {}", target);
  return Ok();
}

Status GrpcConnectionManager::EnsureConnected() {
  {
    std::shared_lock lock(mu_);
    // Fast path under a shared lock. The answer can be stale once the lock is dropped, so Connect
    // repeats the test, and callers still handle a missing connection.
    if (state_ == ConnectionState::StateConnected && conn_) return Ok();
  }
  return Connect();
}

ConnectionState GrpcConnectionManager::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool GrpcConnectionManager::IsConnected() const { return GetState() == ConnectionState::StateConnected; }

// Registers this client with the server under the key passed in, not the stored one, so a key can
// be tried before it is saved. Connection and call failures come back as errors; a refusal by the
// server is a successful result whose first value is false.
Result<GrpcConnectionManager::CheckResult> GrpcConnectionManager::Check(const std::string& key) {
  // Refused before anything is sent: such a key cannot travel as metadata.
  if (auto valid = ValidateAuthKey(key); !valid) return Fail(valid.error());

  auto connection_failed = [this](const Error& err) {
    // The exchange returns the previous value, so only the first failure in a row is logged. Three
    // failed checks followed by a success give one error line and one restored line.
    if (!last_check_error_.exchange(true)) Logf("[gRPC] Connection error: {}", err);
    return Fail(err);
  };
  if (auto st = EnsureConnected(); !st) return connection_failed(st.error());
  std::shared_ptr<Connection> conn;
  std::string client_name;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
    client_name = config_.ClientName.value_or("");
  }
  if (!conn) return connection_failed(NoActiveConnection());

  qv_recorder::ClientInfoProto request;
  request.set_instance_name(client_name);
  auto* version = request.mutable_version();
  version->set_os(config_.OSVersion);
  version->set_build_number(config_.BuildNumber);
  version->set_build_date(config_.BuildDate);

  // Passing the key explicitly bypasses the provider and the configured key; the rule about
  // unencrypted addresses still applies.
  auto meta = BuildMeta(key);
  Result<qv_recorder::RegistrationInfoProto> answer =
      meta ? conn->Call<qv_recorder::RegistrationInfoProto>(&Recorder::Stub::check, request,
                                                            options_.call_timeout, *meta)
           : Result<qv_recorder::RegistrationInfoProto>(std::unexpected(meta.error()));
  if (!answer) {
    if (!last_check_error_.exchange(true)) Logf("[gRPC] Connection error: check call failed: {}", answer.error());
    return WrapFail("check call failed", answer.error());
  }
  if (last_check_error_.exchange(false)) {
    Log("[gRPC] Connection restored");
    // Raised even though the channel may have stayed up throughout, so subscribers can receive
    // EventConnected without a preceding EventDisconnected.
    NotifySubscribers(ConnectionEvent::EventConnected, std::nullopt);
  }
  return CheckResult{answer->ok(), answer->satellite_data_json()};
}

template <typename Response, typename Request, typename Method>
Result<Response> GrpcConnectionManager::DeadlineCall(std::string_view name, std::string_view wrap, bool logged,
                                                     Method method, const Request& request) {
  // Shared path of the unary calls that dial on demand. A failure to connect is returned as it is,
  // while a failure of the call itself gets the wrap text in front.
  if (auto st = EnsureConnected(); !st) {
    if (logged) Logf("[gRPC] <- {}() error: {}", name, st.error());
    return Fail(st.error());
  }
  // Remains the result if another thread closed the connection after EnsureConnected succeeded.
  Result<Response> r = Fail(NoActiveConnection());
  if (auto conn = CurrentConnection()) {
    auto meta = BuildMeta(std::nullopt);
    r = meta ? conn->Call<Response>(method, request, options_.call_timeout, *meta)
             : Result<Response>(std::unexpected(meta.error()));
  }
  if (!r) {
    if (logged) Logf("[gRPC] <- {}() error: {}", name, r.error());
    return WrapFail(wrap, r.error());
  }
  return r;
}

Result<qv_recorder::RecordingInfoProto> GrpcConnectionManager::RecordingStarted(
    const qv_recorder::RecordingStartedProto& request) {
  Logf("[gRPC] -> RecordingStarted(onDeviceStartTimeMs={})", request.on_device_start_time_ms());
  auto r = DeadlineCall<qv_recorder::RecordingInfoProto>("RecordingStarted", "recordingStarted call failed", true,
                                                         &Recorder::Stub::recordingStarted, request);
  if (r) Logf("[gRPC] <- RecordingStarted() success: recordingId={}", r->recording_id());
  return r;
}

Status GrpcConnectionManager::RecordingComplete(const qv_recorder::RecordingCompleteProto& request) {
  Logf("[gRPC] -> RecordingComplete(recordingId={}, onDeviceStopTimeMs={})", request.recording_id(),
       request.on_device_stop_time_ms());
  auto r = DeadlineCall<EmptyProto>("RecordingComplete", "recordingComplete call failed", true,
                                    &Recorder::Stub::recordingComplete, request);
  if (!r) return Fail(r.error());
  Log("[gRPC] <- RecordingComplete() success");
  return Ok();
}

Status GrpcConnectionManager::UploadingComplete(const qv_recorder::UploadingCompleteProto& request) {
  Logf("[gRPC] -> UploadingComplete(recordingId={}, files={})", request.recording_id(), request.files_size());
  auto r = DeadlineCall<EmptyProto>("UploadingComplete", "uploadingComplete call failed", true,
                                    &Recorder::Stub::uploadingComplete, request);
  if (!r) return Fail(r.error());
  Log("[gRPC] <- UploadingComplete() success");
  return Ok();
}

Status GrpcConnectionManager::Progress(const qv_recorder::ProgressProto& request) {
  // Passes false for logged, so a failed progress report reaches the caller but writes no log line
  // from here.
  auto r = DeadlineCall<EmptyProto>("Progress", "progress call failed", false, &Recorder::Stub::progress, request);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::shared_ptr<UploadStream>> GrpcConnectionManager::Upload() {
  if (auto st = EnsureConnected(); !st) {
    // Uploads have their own error flag, separate from the one in Check, so repeated failures of
    // one kind do not hide the first failure of the other.
    if (!last_upload_error_.exchange(true)) Logf("[gRPC] Upload connection error: {}", st.error());
    return Fail(st.error());
  }
  auto conn = CurrentConnection();
  Result<std::shared_ptr<UploadStream>> stream = Fail(NoActiveConnection());
  if (conn) {
    auto meta = BuildMeta(std::nullopt);
    // The key is read once, when the stream opens; a key changed later affects only streams opened
    // after that. OpenUpload sets no deadline, so a long upload is not cut off by call_timeout.
    stream = meta ? conn->OpenUpload(*meta) : Result<std::shared_ptr<UploadStream>>(std::unexpected(meta.error()));
  }
  if (!stream) {
    if (!last_upload_error_.exchange(true)) {
      Logf("[gRPC] Upload connection error: failed to open stream: {}", stream.error());
    }
    return stream;
  }
  if (last_upload_error_.exchange(false)) {
    Log("[gRPC] Upload connection restored");
    NotifySubscribers(ConnectionEvent::EventConnected, std::nullopt);
  }
  return stream;
}

Status GrpcConnectionManager::Ping() {
  auto conn = CurrentConnection();
  // Unlike the recording calls, a ping does not dial: without a connection it fails at once and
  // leaves the state unchanged.
  if (!conn) return Fail(NoActiveConnection());
  return PingOn(*conn);
}

Result<std::shared_ptr<ResultsStream>> GrpcConnectionManager::Results() {
  auto conn = CurrentConnection();
  if (!conn) return Fail(NoActiveConnection());
  auto meta = BuildMeta(std::nullopt);
  if (!meta) return Fail(meta.error());
  return conn->OpenResults(*meta);
}

Status GrpcConnectionManager::SendLogs(const std::vector<qv_recorder::LogMessageProto>& logs) {
  std::shared_ptr<Connection> conn;
  {
    std::shared_lock lock(mu_);
    // Sending logs never opens a connection. While the link is down or still being dialed the
    // batch is refused at once, and the caller still has it.
    if (state_ != ConnectionState::StateConnected || !conn_) return Fail(NoActiveConnection());
    conn = conn_;
  }
  auto meta = BuildMeta(std::nullopt);
  if (!meta) return Fail(meta.error());
  qv_recorder::SendLogsRequestProto request;
  for (const auto& log : logs) *request.add_logs() = log;
  // Uses the ping timeout in place of the general call timeout.
  auto r = conn->Call<EmptyProto>(&Recorder::Stub::sendLogs, request, options_.ping_timeout, *meta);
  if (!r) return Fail(r.error());
  return Ok();
}

Status GrpcConnectionManager::SendLogs(const std::vector<common::LogMessage>& batch) {
  std::vector<qv_recorder::LogMessageProto> logs;
  logs.reserve(batch.size());
  for (const auto& message : batch) logs.push_back(ToLogMessageProto(message));
  return SendLogs(logs);
}

void GrpcConnectionManager::RegisterActiveUploader() {
  std::unique_lock lock(mu_);
  // While the count is above zero the health check sends no pings, so each registration needs a
  // matching UnregisterActiveUploader or checking stays suspended.
  ++active_streams_;
}

void GrpcConnectionManager::UnregisterActiveUploader() {
  std::unique_lock lock(mu_);
  // An extra call at zero is ignored, so the count cannot go negative and offset a later
  // registration.
  if (active_streams_ > 0) --active_streams_;
}

bool GrpcConnectionManager::HasActiveStreams() const {
  std::shared_lock lock(mu_);
  return active_streams_ > 0;
}

void GrpcConnectionManager::Subscribe(std::shared_ptr<ConnectionEventSubscriber> subscriber) {
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

void GrpcConnectionManager::Unsubscribe(const std::shared_ptr<ConnectionEventSubscriber>& subscriber) {
  std::unique_lock lock(mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
  // Removes one entry, so a subscriber added twice must be removed twice. An event already being
  // delivered can still arrive afterwards, because NotifySubscribers works from a copy of the
  // list.
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void GrpcConnectionManager::SetOnConnectionRestored(std::function<void()> callback) {
  if (!callback) return;
  // The callback runs for each EventConnected, including the first connection. The subscriber made
  // here is not returned, so it cannot be removed, and whatever the callback captures must live as
  // long as the manager may notify.
  Subscribe(std::make_shared<ConnectionEventFunc>(
      [callback = std::move(callback)](ConnectionEvent event, const std::optional<Error>&) {
        if (event == ConnectionEvent::EventConnected) callback();
      }));
}

void GrpcConnectionManager::SetAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider) {
  {
    std::unique_lock lock(mu_);
    // Takes effect with the next auth value built. A null provider brings back the configured key.
    auth_key_provider_ = std::move(provider);
  }
  Log("[gRPC] AuthKeyProvider set - will always use current auth key from settings");
}

void GrpcConnectionManager::NotifySubscribers(ConnectionEvent event, const std::optional<Error>& cause) {
  std::vector<std::shared_ptr<ConnectionEventSubscriber>> subscribers;
  {
    std::shared_lock lock(mu_);
    // Copying the list lets subscribers call Subscribe or Unsubscribe from their handler without
    // deadlocking on mu_.
    subscribers = subscribers_;
  }
  for (auto& subscriber : subscribers) {
    // Each delivery gets its own thread, so a slow subscriber delays neither the caller nor the
    // others. The price is order: two events raised close together may reach a subscriber in
    // either order or overlap.
    Spawn([subscriber, event, cause] {
      RunGuarded("[PANIC] gRPC connection event subscriber panic: ",
                 [&] { subscriber->OnConnectionEvent(event, cause); });
    });
  }
}

void GrpcConnectionManager::StartHealthCheck() {
  Duration interval;
  {
    std::unique_lock lock(mu_);
    // A second call while the check runs does nothing. The flag is tested and set under one lock,
    // so two threads cannot start two loops.
    if (health_check_running_) return;
    health_check_running_ = true;
    interval = health_check_interval_;
    std::stop_token stop = health_check_stop_.get_token();
    Spawn([this, interval, stop] {
      RunGuarded("[PANIC] gRPC health check panic: ", [&] {
        // The interval was copied at the start, so a later change to the field does not affect a
        // running ticker. Wait takes the stop token, which lets Close end the loop without waiting
        // out an interval.
        auto ticker = clock_->NewTicker(interval);
        while (ticker->Wait(stop)) PerformHealthCheck();
        ticker->Stop();
        Log("[gRPC] Health check stopped");
      });
    });
  }
  Logf("[gRPC] Health check started (interval: {})", FormatDuration(interval));
}

void GrpcConnectionManager::PerformHealthCheck() {
  std::shared_ptr<Connection> conn;
  {
    std::shared_lock lock(mu_);
    // Skipped while uploads are active, and while a reconnect loop already owns recovery.
    if (state_ != ConnectionState::StateConnected || !conn_ || active_streams_ > 0 || reconnecting_) return;
    conn = conn_;
  }
  // The ping runs on the copied connection with mu_ released, so a slow server does not block
  // other users of the manager.
  if (auto ping = PingOn(*conn); !ping) HandleDisconnect(ping.error());
}

void GrpcConnectionManager::HandleDisconnect(const Error& cause) {
  {
    std::unique_lock lock(mu_);
    // The first caller to set the flag owns the recovery; others return, so one loop runs at a
    // time.
    if (reconnecting_) return;
    reconnecting_ = true;
  }
  // Must come before the loop starts: with the old connection still in place and marked connected,
  // Connect would return success without dialing.
  SafeCloseConnection();
  NotifySubscribers(ConnectionEvent::EventDisconnected, cause);
  Spawn([this] { ReconnectLoop(); });
}

void GrpcConnectionManager::SafeCloseConnection() {
  std::unique_lock lock(mu_);
  if (conn_) {
    // Closing runs under mu_, so no other thread can fetch the connection halfway. The reset below
    // drops only this reference; streams and calls in progress hold their own.
    RunGuarded("[gRPC] Recovered from panic during connection close: ", [&] { conn_->Close(); });
  }
  conn_.reset();
  state_ = ConnectionState::StateDisconnected;
}

void GrpcConnectionManager::ReconnectLoop() {
  std::stop_token stop;
  Duration backoff;
  Duration max_backoff;
  {
    std::shared_lock lock(mu_);
    stop = health_check_stop_.get_token();
    backoff = reconnect_backoff_;
    max_backoff = max_reconnect_backoff_;
  }
  RunGuarded("[PANIC] gRPC reconnectLoop panic: ", [&] {
    // Tries at once, then waits twice as long after each failure up to the cap. If the first wait
    // were 1 s and the cap 30 s, the waits would be 1, 2, 4, 8, 16, 30, 30 s. If another thread
    // has reconnected meanwhile, Connect returns success immediately and the loop ends.
    for (;;) {
      if (stop.stop_requested()) return;
      NotifySubscribers(ConnectionEvent::EventReconnecting, std::nullopt);
      if (Connect()) {
        Log("[gRPC] Connection restored successfully");
        return;
      }
      // Short waits pass without a line, so a brief outage does not fill the log.
      if (backoff >= 8s) Logf("[gRPC] Connection unavailable, retrying in {}", FormatDuration(backoff));
      // A stop request cuts the wait short and ends the loop.
      if (!clock_->Sleep(backoff, stop)) return;
      backoff = std::min(backoff * 2, max_backoff);
    }
  });
  std::unique_lock lock(mu_);
  // Placed after the guarded block so that success and stop both reach it; a flag left set would
  // disable health checks and later recovery.
  reconnecting_ = false;
}

Status GrpcConnectionManager::Close() {
  {
    std::unique_lock lock(mu_);
    if (health_check_running_) {
      // Signals the health check and any reconnect loop, which share this stop source. Their
      // threads are not joined here; the destructor does that.
      health_check_stop_.request_stop();
      health_check_running_ = false;
    }
  }
  SafeCloseConnection();
  Log("[gRPC] Connection manager closed");
  return Ok();
}

// The process-wide manager. Never destroyed: it lives until the process ends
// (Close is the last step of shut-down).
namespace {
std::shared_mutex g_manager_mu;
std::once_flag g_manager_once;
std::shared_ptr<GrpcConnectionManager>* g_manager = nullptr;
}  // namespace

std::shared_ptr<GrpcConnectionManager> InitManager(const GrpcConfig& config) {
  // The first call decides the configuration; later calls ignore their argument and return the
  // same manager. Concurrent first callers wait until it has been built, so the pointer read below
  // is not null.
  std::call_once(g_manager_once, [&] {
    auto manager = std::make_shared<GrpcConnectionManager>(config);
    {
      std::unique_lock lock(g_manager_mu);
      // The shared_ptr itself lives on the heap and is never deleted, so no static destructor runs
      // while background threads may still use the manager.
      g_manager = new std::shared_ptr<GrpcConnectionManager>(std::move(manager));
    }
    Logf("[gRPC] Connection manager initialized for {}", config.GrpcURL);
  });
  std::shared_lock lock(g_manager_mu);
  return *g_manager;
}

std::shared_ptr<GrpcConnectionManager> GetManager() {
  std::shared_lock lock(g_manager_mu);
  // Calling this before InitManager is a programming error and throws; IsManagerInitialized lets
  // code ask first.
  if (!g_manager) throw std::logic_error("GrpcConnectionManager not initialized. Call InitManager first.");
  return *g_manager;
}

bool IsManagerInitialized() {
  std::shared_lock lock(g_manager_mu);
  return g_manager != nullptr;
}

}  // namespace qv::grpc
