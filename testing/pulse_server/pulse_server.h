// A private PulseAudio daemon for one test.
//
//   auto server = qv::testing::PulseServer::Start();
//   ASSERT_TRUE(server) << server.error().Message();
//   // PULSE_SERVER now points at it, for this process and its children.
//
// The daemon runs with its own runtime, state and config folders inside a
// fresh temporary folder, listens on a Unix socket there (anonymous access),
// loads no system configuration and never autospawns. It offers a null sink
// (whose monitor is a loopback source) and, unless disabled, a microphone:
// a null source (silence) or a pipe source fed through a FIFO. Destroying the
// object stops the daemon, restores PULSE_SERVER and PULSE_CLIENTCONFIG and
// removes the folder.
//
// Start and the destructor change the process environment: call them while no
// other thread of the test is running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/pulse_server/child_process.h"

namespace qv::testing {

struct PulseServerOptions {
  enum class Microphone {
    kNone,  // no source besides the sink's monitor
    kNull,  // module-null-source: endless silence
    kPipe,  // module-pipe-source reading MicPipe() (s16le); silence with no writer
  };
  Microphone microphone = Microphone::kNull;
  std::string sink_name = "qv_test_sink";
  std::string source_name = "qv_test_mic";
  int sample_rate = 48000;
  int sink_channels = 2;
  int mic_channels = 1;
  // How long to wait for the daemon to answer.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(15);
};

// One line of "pactl list short <kind>".
struct PulseObject {
  uint32_t index = 0;
  std::string name;     // second column (a sink/source name, or the owner index for streams)
  std::string line;     // the whole line
};

class PulseServer {
 public:
  static Result<std::unique_ptr<PulseServer>> Start(PulseServerOptions options = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<folder>/native", the value of PULSE_SERVER while the server lives.
  const std::string& Address() const { return address_; }
  const std::filesystem::path& Folder() const { return folder_; }
  pid_t DaemonPid() const { return daemon_.Pid(); }

  const std::string& SinkName() const { return options_.sink_name; }
  std::string MonitorName() const { return options_.sink_name + ".monitor"; }
  // The microphone source's name; empty when the options asked for none.
  std::string MicName() const;
  // The FIFO behind a pipe microphone; empty otherwise. Write s16le frames of
  // mic_channels channels at sample_rate.
  const std::filesystem::path& MicPipe() const { return mic_pipe_; }
  // Writes `bytes` into MicPipe(). A daemon that went away is reported (with
  // its log) instead of ending the test process with SIGPIPE.
  Status WriteMic(std::string_view bytes);

  // Runs pactl against this server and returns its standard output.
  Result<std::string> Pactl(const std::vector<std::string>& args) const;
  // "pactl load-module <name> <args...>": returns the module index.
  Result<uint32_t> LoadModule(std::string_view name, const std::vector<std::string>& args = {}) const;
  Status UnloadModule(uint32_t index) const;
  // "pactl list short <kind>" (sinks, sources, source-outputs, sink-inputs,
  // modules, clients) parsed into lines.
  Result<std::vector<PulseObject>> List(std::string_view kind) const;
  // Polls List(kind) until `count` entries exist (or, with at_least=false,
  // exactly `count`), up to `timeout`.
  Status WaitForCount(std::string_view kind, size_t count, bool at_least = true,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Starts parecord on `device` writing raw s16le to `output` (/dev/null when
  // empty), with a 20 ms fragment. Extra arguments are appended and override
  // the defaults (for example "--latency-msec=100").
  Result<ChildProcess> StartParecord(const std::string& device, const std::filesystem::path& output = {},
                                     const std::vector<std::string>& extra = {}) const;
  // Starts paplay playing raw s16le `input` (sink_channels channels at
  // sample_rate) to `device` (the null sink when empty).
  Result<ChildProcess> StartPaplay(const std::filesystem::path& input, const std::string& device = {},
                                   const std::vector<std::string>& extra = {}) const;

 private:
  explicit PulseServer(PulseServerOptions options) : options_(std::move(options)) {}
  Status Launch();
  Status WaitReady();
  std::vector<std::string> RawFormatArgs(int channels) const;

  PulseServerOptions options_;
  std::filesystem::path folder_;
  std::filesystem::path mic_pipe_;
  std::string address_;
  ChildProcess daemon_;
  ScopedEnvVar server_env_, clientconfig_env_;
};

}  // namespace qv::testing
