// A recording server for tests and local runs.
//
// Implements every method of the Recorder service the way the client relies
// on it, stores each uploaded file by recording and name, and records every
// call with its method, its "auth" value and its request messages (in wire
// form, so tests can check field presence byte for byte). Tests script it:
// which keys check accepts, failures per method, how upload streams confirm,
// break or refuse, TLS with a test CA, and restarts on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace qv::tools::recording_server {

// One call as the server saw it.
struct CallRecord {
  std::string method;  // "check", "upload", ...
  std::optional<std::string> auth;  // the "auth" metadata value, when sent
  // Time left until the call's deadline when it arrived; none without one.
  std::optional<std::chrono::milliseconds> deadline;
  // Request messages in wire form, in arrival order (one for a unary call).
  std::vector<std::string> requests;
  // upload: the client half-closed its side.
  bool half_closed = false;

  template <typename Message>
  Message Request(std::size_t i = 0) const {
    Message m;
    m.ParseFromString(requests.at(i));
    return m;
  }
};

// One file as the server holds it.
struct StoredFile {
  std::string data;
  bool complete = false;
  std::optional<int32_t> frame_count;  // from the complete marker, when present
  std::string params;                  // the last initial message's parameters, wire form
};

// How one upload stream behaves.
struct UploadScript {
  enum class Confirm {
    kPerChunk,  // a confirmation after every data message
    kEveryN,    // after every `every_n`-th data message and at the complete marker
    kAtEnd,     // only at the complete marker
    kWithheld,  // never after the first response
  };
  Confirm confirm = Confirm::kPerChunk;
  int every_n = 1;
  // confirmed_position of the first response instead of the bytes held.
  std::optional<int64_t> initial_position;
  // Once the bytes held reach `at`, one confirmation of (held - by).
  struct Regression {
    int64_t at = 0;
    int64_t by = 0;
  };
  std::optional<Regression> regression;
  // Once more than this many bytes were confirmed, one confirmation of 0.
  std::optional<int64_t> reset_after;
  // Added to every confirmation: the server claims more than it received.
  int64_t beyond = 0;
  // The stream fails (Unavailable) once it has carried this many data bytes.
  std::optional<int64_t> break_after_bytes;
  // After the complete marker and the half-close the stream never ends (until
  // the client cancels or the server stops).
  bool never_end = false;
  // Refuse the stream after its initial message with this status.
  std::optional<std::pair<::grpc::StatusCode, std::string>> refuse;
};

struct ServerOptions {
  // "127.0.0.1:0" picks a free port; restarts keep the chosen one.
  std::string listen_address = "127.0.0.1:0";
  // PEM; both set: TLS, else plaintext.
  std::string tls_cert_chain;
  std::string tls_private_key;
  // When set, each stored file is also written to <dir>/<recording id>/<name>.
  std::filesystem::path storage_dir;
};

class RecordingServer {
 public:
  explicit RecordingServer(ServerOptions options = {});
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  Status Start();
  // Cancels open calls and stops listening. Scripts, calls and files stay.
  void Stop();
  // Stop, then Start on the same port.
  Status Restart();
  bool Running() const;
  int Port() const;
  // "127.0.0.1:<port>" (the listen host with the chosen port).
  std::string Address() const;

  // Scripting.
  void AcceptKey(const std::string& key, const std::string& satellite_data_json);
  // The next `times` calls of `method` (-1: every call) fail with this status.
  void SetError(const std::string& method, ::grpc::StatusCode code, const std::string& message, int times = -1);
  void ClearError(const std::string& method);
  // Calls of `method` arrive (and are recorded) but are never answered until
  // the client gives up or the server stops; false lets later calls through.
  void SetStall(const std::string& method, bool stall = true);
  void SetUploadScript(const UploadScript& script);  // every file without its own
  void SetUploadScript(const std::string& filename, const UploadScript& script);
  void SetResults(std::vector<std::string> texts);
  // Places a file on the server as if uploaded before.
  void PutFile(int64_t recording_id, const std::string& name, std::string data, bool complete);

  // Observation.
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(std::string_view method) const;
  std::size_t CallCount(std::string_view method) const;
  // Waits (real time, bounded) until at least n calls of `method` arrived.
  bool WaitForCalls(std::string_view method, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<StoredFile> File(int64_t recording_id, const std::string& name) const;
  // Upload streams whose handler is running now.
  int OpenUploads() const;
  void ClearCalls();

  struct State;

 private:
  ServerOptions options_;
  std::shared_ptr<State> state_;
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  int port_ = 0;
};

}  // namespace qv::tools::recording_server
