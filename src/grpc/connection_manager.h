// The process's one connection to the recording server.
//
// GrpcConnectionManager dials lazily (on the first call that needs the
// server), proves every new channel with a ping, attaches the account key to
// every call as the metadata entry "auth", applies the calls' deadlines, tells
// subscribers when the link comes and goes, pings an idle channel every 30 s
// and, when such a ping fails, reconnects with an exponential back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/log_sender.h"
#include "grpc/address.h"
#include "grpc/clients.h"
#include "grpc/protocol.h"

namespace qv::grpc {

class Connection;

using namespace std::chrono_literals;

inline constexpr Duration DefaultHealthCheckInterval = 30s;
inline constexpr Duration DefaultReconnectBackoff = 1s;
inline constexpr Duration MaxReconnectBackoff = 60s;
inline constexpr Duration PingTimeout = 10s;
inline constexpr Duration CallTimeout = 60s;

// The longest account key that may travel as call metadata.
inline constexpr std::size_t MaxAuthKeyLength = 1024;

struct GrpcConfig {
  std::string GrpcURL;
  // Used only while no AuthKeyProvider is set.
  std::optional<std::string> AuthKey;
  // Sent as instance_name by Check; absent reads as the empty string.
  std::optional<std::string> ClientName;
  std::string OSVersion;
  std::string BuildNumber;
  std::string BuildDate;
};

// Knobs that tests turn; the defaults are the product's.
struct ManagerOptions {
  std::shared_ptr<Clock> clock;  // default: the system clock
  Duration ping_timeout = PingTimeout;
  Duration call_timeout = CallTimeout;
  Duration keepalive_time = 30s;
  Duration keepalive_timeout = 5s;
  // PEM roots for TLS instead of the system trust store (tests' own CA).
  std::string tls_root_certificates;
};

// Checks that a key may travel as metadata: printable ASCII, at most
// MaxAuthKeyLength bytes. The error never quotes the key.
Status ValidateAuthKey(std::string_view key);

// The wire record of one shipped log line.
qv_recorder::LogMessageProto ToLogMessageProto(const common::LogMessage& message);

class GrpcConnectionManager final : public GrpcClient, public common::LogSender {
 public:
  // Idle and disconnected; nothing dials until a call needs the server.
  explicit GrpcConnectionManager(GrpcConfig config, ManagerOptions options = {});
  // Stops the health check and the reconnect loop and waits for every task
  // of the manager.
  ~GrpcConnectionManager() override;

  GrpcConnectionManager(const GrpcConnectionManager&) = delete;
  GrpcConnectionManager& operator=(const GrpcConnectionManager&) = delete;

  // Calls that reach the server.
  struct CheckResult {
    bool ok = false;
    std::string satellite_data_json;
  };
  // Verifies a candidate account key; a refused key gives ok false without
  // an error.
  Result<CheckResult> Check(const std::string& key);
  Result<qv_recorder::RecordingInfoProto> RecordingStarted(
      const qv_recorder::RecordingStartedProto& request) override;
  Status RecordingComplete(const qv_recorder::RecordingCompleteProto& request) override;
  Status Progress(const qv_recorder::ProgressProto& request) override;
  Status UploadingComplete(const qv_recorder::UploadingCompleteProto& request) override;
  Result<std::shared_ptr<UploadStream>> Upload() override;
  Status Ping() override;
  Result<std::shared_ptr<ResultsStream>> Results();
  Status SendLogs(const std::vector<qv_recorder::LogMessageProto>& logs);
  // The remote log shipper's sender: maps each record to its wire form.
  Status SendLogs(const std::vector<common::LogMessage>& batch) override;

  // Local operations.
  Status EnsureConnected();
  ConnectionState GetState() const;
  bool IsConnected() const;
  void RegisterActiveUploader() override;
  void UnregisterActiveUploader() override;
  bool HasActiveStreams() const;
  void Subscribe(std::shared_ptr<ConnectionEventSubscriber> subscriber);
  void Unsubscribe(const std::shared_ptr<ConnectionEventSubscriber>& subscriber);
  void SetOnConnectionRestored(std::function<void()> callback) override;
  void SetAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider);
  void StartHealthCheck();
  // Stops the health check and the reconnect loop (without waiting) and
  // closes the channel, cancelling its calls. Always succeeds.
  Status Close();

 private:
  Status Connect();
  // A call with the call deadline and the stored key; `logged` adds the
  // error line "[gRPC] <- <name>() error: ..." and failures of the call come
  // back wrapped as "<wrap>: <cause>".
  template <typename Response, typename Request, typename Method>
  Result<Response> DeadlineCall(std::string_view name, std::string_view wrap, bool logged, Method method,
                                const Request& request);
  std::shared_ptr<Connection> CurrentConnection() const;
  // The "auth" value of a call: `key` when given, else the provider's key,
  // else the config's. Plaintext to a non-loopback host never carries a key.
  Result<std::string> BuildMeta(const std::optional<std::string>& key) const;
  std::string PingMeta() const;
  Status PingOn(Connection& conn);
  void NotifySubscribers(ConnectionEvent event, const std::optional<Error>& cause);
  void PerformHealthCheck();
  void HandleDisconnect(const Error& cause);
  void SafeCloseConnection();
  void ReconnectLoop();
  void Spawn(std::function<void()> fn);
  void ReapTasks();

  const GrpcConfig config_;
  const ManagerOptions options_;
  const std::shared_ptr<Clock> clock_;
  // The parsed URL; kept for the tls and loopback decisions of every call.
  std::optional<ServerAddress> address_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Connection> conn_;
  ConnectionState state_ = ConnectionState::StateDisconnected;
  std::shared_ptr<AuthKeyProvider> auth_key_provider_;
  int active_streams_ = 0;
  std::vector<std::shared_ptr<ConnectionEventSubscriber>> subscribers_;
  Duration health_check_interval_ = DefaultHealthCheckInterval;
  std::stop_source health_check_stop_;
  bool health_check_running_ = false;
  Duration reconnect_backoff_ = DefaultReconnectBackoff;
  Duration max_reconnect_backoff_ = MaxReconnectBackoff;
  bool reconnecting_ = false;

  std::atomic<bool> last_check_error_{true};
  std::atomic<bool> last_upload_error_{true};

  std::mutex conn_mu_;

  // Every task the manager starts (health check, reconnect loop, event
  // deliveries); joined by the destructor.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// The process-wide manager. The first InitManager builds it; later calls
// return it unchanged and ignore their configuration. It never dials.
std::shared_ptr<GrpcConnectionManager> InitManager(const GrpcConfig& config);
// Throws std::logic_error "GrpcConnectionManager not initialized. Call
// InitManager first." before InitManager.
std::shared_ptr<GrpcConnectionManager> GetManager();
bool IsManagerInitialized();

}  // namespace qv::grpc
