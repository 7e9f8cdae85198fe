/*
 * Runs a private PulseAudio daemon for a test, with a null sink and an optional microphone, and
 * drives it through the pactl, parecord and paplay programs. Launch puts the socket, configuration
 * and logs into one temporary folder, spawns the daemon, points this process's environment at it
 * and polls until it answers. List, LoadModule and the other queries go through Pactl, which runs
 * one short process per call. The destructor stops the daemon before it removes the folder.
 */
#include "testing/pulse_server/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Tells an unset variable (nullopt) from an empty one, so the PATH fallback in Launch applies only
// when PATH is unset.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::Start(PulseServerOptions options) {
  std::unique_ptr<PulseServer> server(new PulseServer(std::move(options)));
  // When Launch fails, server goes out of scope here, and its destructor stops a daemon already
  // started and removes the folder.
  if (auto st = server->Launch(); !st) return Fail(st.error());
  return server;
}

// Empty means that there is no microphone; WaitReady relies on this to know how many sources to
// expect.
std::string PulseServer::MicName() const {
  return options_.microphone == PulseServerOptions::Microphone::kNone ? std::string() : options_.source_name;
}

Status PulseServer::Launch() {
  auto folder = MakeTempFolder("qv-pulse-");
  if (!folder) return Fail(folder.error());
  // Stored before anything else can fail, so that the destructor finds the folder to remove.
  folder_ = *folder;
  for (const char* sub : {"run", "home", "state", "config"}) fs::create_directories(folder_ / sub);
  address_ = "unix:" + (folder_ / "native").string();

  // The client side never autospawns a daemon of its own.
  {
    std::ofstream conf(folder_ / "client.conf");
    conf << "autospawn = no\n";
  }

  // "-n" skips the default start-up script, so only the modules named here are loaded. An idle
  // time of -1 keeps the daemon alive while no client is connected.
  std::vector<std::string> argv = {
      "pulseaudio",         "-n",
      "--daemonize=no",     "--use-pid-file=no",
      "--system=no",        "--exit-idle-time=-1",
      "--disallow-exit=no", "--log-target=stderr",
      "--log-level=notice", "-L",
      fmt::format("module-native-protocol-unix socket={} auth-anonymous=1", (folder_ / "native").string()),
      "-L",
      fmt::format("module-null-sink sink_name={} rate={} channels={}", options_.sink_name, options_.sample_rate,
                  options_.sink_channels),
  };
  switch (options_.microphone) {
    case PulseServerOptions::Microphone::kNone:
      break;
    case PulseServerOptions::Microphone::kNull:
      argv.push_back("-L");
      argv.push_back(fmt::format("module-null-source source_name={} rate={} channels={}", options_.source_name,
                                 options_.sample_rate, options_.mic_channels));
      break;
    case PulseServerOptions::Microphone::kPipe:
      // A path in mic_pipe_ is also what allows WriteMic; with the other microphone kinds it stays
      // empty.
      mic_pipe_ = folder_ / "mic.fifo";
      argv.push_back("-L");
      argv.push_back(fmt::format("module-pipe-source source_name={} file={} format=s16le rate={} channels={}",
                                 options_.source_name, mic_pipe_.string(), options_.sample_rate,
                                 options_.mic_channels));
      break;
  }

  // A clean environment: no session bus, no display, no user configuration.
  std::map<std::string, std::string> env;
  env["PATH"] = GetEnv("PATH").value_or("/usr/bin:/bin");
  env["HOME"] = (folder_ / "home").string();
  env["XDG_RUNTIME_DIR"] = (folder_ / "run").string();
  env["XDG_CONFIG_HOME"] = (folder_ / "config").string();
  env["PULSE_RUNTIME_PATH"] = (folder_ / "run").string();
  env["PULSE_STATE_PATH"] = (folder_ / "state").string();
  env["PULSE_CLIENTCONFIG"] = (folder_ / "client.conf").string();

  SpawnOptions spawn;
  spawn.env = env;
  // Both streams go to one log, which the error messages of WaitReady and WriteMic quote.
  spawn.stderr_path = folder_ / "daemon.log";
  spawn.stdout_path = folder_ / "daemon.log";
  spawn.cwd = folder_;
  auto daemon = ChildProcess::Spawn(argv, spawn);
  if (!daemon) return WrapFail("failed to start pulseaudio", daemon.error());
  // From here on the destructor can stop the daemon, also when WaitReady fails.
  daemon_ = std::move(*daemon);

  // Set before WaitReady, since the pactl processes it starts inherit this environment and with it
  // the client.conf that turns autospawn off. The daemon has its own environment from above.
  server_env_ = ScopedEnvVar("PULSE_SERVER", address_);
  clientconfig_env_ = ScopedEnvVar("PULSE_CLIENTCONFIG", (folder_ / "client.conf").string());
  return WaitReady();
}

Status PulseServer::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  Error last("not asked yet");
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit is reported at once with the log, rather than after the whole start_timeout.
    if (!daemon_.Running()) {
      return Failf("pulseaudio exited during start-up: {}", ReadFileText(folder_ / "daemon.log"));
    }
    auto info = Pactl({"info"});
    if (info) {
      // The sink (and microphone) must be there too.
      auto sources = List("sources");
      // A null sink brings a monitor source of its own, so one source is expected without a
      // microphone and two with one.
      if (sources && sources->size() >= (MicName().empty() ? 1u : 2u)) return Ok();
    } else {
      // Kept for the time-out message, which would otherwise not tell why pactl failed.
      last = info.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Failf("pulseaudio did not answer within {} ms: {}; log: {}", options_.start_timeout.count(),
               last.Message(), ReadFileText(folder_ / "daemon.log"));
}

PulseServer::~PulseServer() {
  // The daemon has its socket and log in the folder, so it must end before the folder goes.
  // Without a started daemon this returns at once.
  daemon_.Stop(SIGTERM, std::chrono::seconds(5));
  // Assigning an empty object restores the variable to what it was before Launch.
  server_env_ = {};
  clientconfig_env_ = {};
  // Empty when the folder could not be made; then there is nothing to remove.
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

Result<std::string> PulseServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  // No environment is passed, so pactl inherits that of the test. A call can last up to 10
  // seconds, and the polling loops check their deadline only between calls.
  return RunAndCapture(argv, std::chrono::seconds(10));
}

Result<uint32_t> PulseServer::LoadModule(std::string_view name, const std::vector<std::string>& args) const {
  std::vector<std::string> a = {"load-module", std::string(name)};
  a.insert(a.end(), args.begin(), args.end());
  auto out = Pactl(a);
  if (!out) return WrapFail(fmt::format("load-module {}", name), out.error());
  try {
    // pactl prints the index of the new module and a line feed: "23\n" gives 23, the number
    // UnloadModule takes. stoul throws when the text does not start with a number, which becomes
    // an error below.
    return static_cast<uint32_t>(std::stoul(*out));
  } catch (...) {
    return Failf("load-module {}: unexpected answer {:?}", name, *out);
  }
}

Status PulseServer::UnloadModule(uint32_t index) const {
  auto out = Pactl({"unload-module", std::to_string(index)});
  if (!out) return WrapFail(fmt::format("unload-module {}", index), out.error());
  return Ok();
}

Result<std::vector<PulseObject>> PulseServer::List(std::string_view kind) const {
  auto out = Pactl({"list", "short", std::string(kind)});
  if (!out) return Fail(out.error());
  std::vector<PulseObject> objects;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    PulseObject o;
    o.line = line;
    std::istringstream fields(line);
    std::string index;
    // The columns are split at white space and the first two are used: a line starting "1 mic"
    // gives index 1 and name "mic". The whole text stays in line for callers that need the other
    // columns.
    fields >> index >> o.name;
    try {
      o.index = static_cast<uint32_t>(std::stoul(index));
    } catch (...) {
      // A line without a leading number is skipped and does not fail the list.
      continue;
    }
    objects.push_back(std::move(o));
  }
  return objects;
}

Status PulseServer::WaitForCount(std::string_view kind, size_t count, bool at_least,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  while (true) {
    // A failed query is not fatal: seen keeps the last known count and the loop tries again.
    auto list = List(kind);
    if (list) {
      seen = list->size();
      // With at_least unset the count must match exactly, so waiting for 0 can be used to see
      // entries disappear.
      if (at_least ? seen >= count : seen == count) return Ok();
    }
    // Tested after the query, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Failf("{}: {} entries after {} ms, wanted {}{}", kind, seen, timeout.count(), at_least ? "at least " : "",
               count);
}

// Raw signed 16-bit samples, two bytes each: a rate of 48000 with 2 channels makes 192000 bytes
// per second.
std::vector<std::string> PulseServer::RawFormatArgs(int channels) const {
  return {"--raw", "--format=s16le", fmt::format("--rate={}", options_.sample_rate),
          fmt::format("--channels={}", channels)};
}

Result<ChildProcess> PulseServer::StartParecord(const std::string& device, const fs::path& output,
                                                const std::vector<std::string>& extra) const {
  // The microphone has its own channel count; any other device is recorded with that of the sink.
  int channels = device == MicName() ? options_.mic_channels : options_.sink_channels;
  std::vector<std::string> argv = {"parecord", "--server=" + address_, "--device=" + device};
  auto fmt_args = RawFormatArgs(channels);
  argv.insert(argv.end(), fmt_args.begin(), fmt_args.end());
  // A short fragment so samples reach the file promptly (later options win).
  argv.push_back("--latency-msec=20");
  argv.insert(argv.end(), extra.begin(), extra.end());
  SpawnOptions spawn;
  // parecord gets no file name and writes the samples to its standard output, which Spawn sends to
  // this file.
  spawn.stdout_path = output;
  spawn.stderr_path = folder_ / "parecord.log";
  return ChildProcess::Spawn(argv, spawn);
}

Result<ChildProcess> PulseServer::StartPaplay(const fs::path& input, const std::string& device,
                                              const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {"paplay", "--server=" + address_,
                                   "--device=" + (device.empty() ? options_.sink_name : device)};
  auto fmt_args = RawFormatArgs(options_.sink_channels);
  argv.insert(argv.end(), fmt_args.begin(), fmt_args.end());
  // Extra options follow the defaults so they can override them, and the input file comes last.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(input.string());
  SpawnOptions spawn;
  spawn.stderr_path = folder_ / "paplay.log";
  return ChildProcess::Spawn(argv, spawn);
}

Status PulseServer::WriteMic(std::string_view bytes) {
  if (mic_pipe_.empty()) return Fail("the server has no pipe microphone");
  // A write into a pipe nobody reads any more must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Opening a FIFO for writing blocks until some process has it open for reading.
  const int fd = ::open(mic_pipe_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failf("failed to open the microphone pipe: {}", std::strerror(errno));
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before any byte was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because the close below may change errno.
      error = errno;
      break;
    }
    // write may take only a part; the loop goes on with the rest until nothing is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (error == 0) return Ok();
  return Failf("failed to write into the microphone pipe: {}; pulseaudio {}; log: {}", std::strerror(error),
               daemon_.Running() ? "still runs" : "has exited", ReadFileText(folder_ / "daemon.log"));
}

}  // namespace qv::testing
