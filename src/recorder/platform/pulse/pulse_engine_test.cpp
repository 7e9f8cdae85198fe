// The capture backend over a real, private PulseAudio daemon.
#include "recorder/platform/pulse/pulse_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <tuple>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

#include "recorder/platform/backend.h"
#include "recorder/platform/permissions.h"
#include "recorder/platform/test_log.h"
#include "testing/pulse_server/pulse_server.h"

namespace qv::recorder::platform::pulse {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using qv::testing::PulseServer;
using qv::testing::PulseServerOptions;
using namespace std::chrono_literals;

constexpr int kRate = 48000;

std::vector<int16_t> Tone(int frames, int channels, double freq = 440.0) {
  std::vector<int16_t> out;
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * freq * i / kRate)));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

// Everything one stream delivered.
struct Capture {
  std::mutex mu;
  std::vector<float> samples;
  std::vector<std::pair<int64_t, size_t>> packets;  // position, frames
  std::vector<std::string> ends;
  int channels = 1;

  AudioCallback Callback() {
    return [this](std::span<const float> s, WallTime, int64_t pos) {
      std::lock_guard lock(mu);
      packets.emplace_back(pos, s.size() / channels);
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
  CaptureEndCallback OnEnd() {
    return [this](const Error& e) {
      std::lock_guard lock(mu);
      ends.push_back(e.Message());
    };
  }
  // Polls (bounded) until `pred` holds under the lock.
  template <typename Pred>
  bool Until(Pred pred, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

class PulseEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PulseServerOptions options;
    options.microphone = PulseServerOptions::Microphone::kPipe;
    auto s = PulseServer::Start(options);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_);
    engine_ = NewPulseEngine({.server = server_->Address()});
    backend_ = NewAudioBackendWithEngine(engine_).value();
  }

  std::string MicId() const { return std::string(kCaptureIdPrefix) + server_->MicName(); }
  std::string SinkId() const { return std::string(kRenderIdPrefix) + server_->SinkName(); }

  const DeviceInfo* Find(const std::vector<DeviceInfo>& list, const std::string& id) {
    for (const auto& d : list) {
      if (d.ID == id) return &d;
    }
    return nullptr;
  }

  static std::unique_ptr<PulseServer> server_;
  std::shared_ptr<CaptureEngine> engine_;
  std::shared_ptr<AudioBackend> backend_;
};

std::unique_ptr<PulseServer> PulseEngineTest::server_;

TEST_F(PulseEngineTest, ListsMicrophonesAndSinksButNoMonitors) {
  auto list = backend_->EnumerateDevices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const DeviceInfo* mic = Find(*list, MicId());
  ASSERT_NE(mic, nullptr);
  EXPECT_FALSE(mic->IsLoopback);
  EXPECT_EQ(mic->Channels, 1);
  EXPECT_EQ(mic->SampleRate, kRate);
  EXPECT_FALSE(mic->Name.empty());
  const DeviceInfo* sink = Find(*list, SinkId());
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->IsLoopback);
  EXPECT_EQ(sink->Channels, 2);
  EXPECT_EQ(&(*list)[0], mic);  // microphones first
}

TEST_F(PulseEngineTest, CapturesWhatIsWrittenIntoTheMicrophone) {
  auto dev = backend_->OpenDevice(MicId(), 16000, 2);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ((*dev)->GetInfo().Channels, 1);
  EXPECT_EQ((*dev)->GetInfo().SampleRate, kRate);
  Capture cap;
  ASSERT_TRUE((*dev)->Start(cap.Callback(), cap.OnEnd()));

  const std::vector<int16_t> tone = Tone(kRate / 2, 1);
  ASSERT_TRUE(server_->WriteMic(std::string_view(reinterpret_cast<const char*>(tone.data()), tone.size() * 2)));

  // Find the tone's start (its second sample) and compare 100 ms of it.
  constexpr size_t kCompare = kRate / 10;
  const float anchor = tone[1] / 32768.0f;
  size_t start = 0;
  ASSERT_TRUE(cap.Until([&] {
    for (size_t i = 0; i + kCompare < cap.samples.size(); ++i) {
      if (cap.samples[i] == anchor && cap.samples[i + 1] == tone[2] / 32768.0f) {
        start = i;
        return true;
      }
    }
    return false;
  })) << "the tone never arrived";
  {
    std::lock_guard lock(cap.mu);
    for (size_t k = 0; k < kCompare; ++k) {
      ASSERT_EQ(cap.samples[start + k], tone[1 + k] / 32768.0f) << "sample " << k;
    }
    // Positions count the frames delivered: each packet follows the last.
    for (size_t i = 1; i < cap.packets.size(); ++i) {
      EXPECT_EQ(cap.packets[i].first, cap.packets[i - 1].first + static_cast<int64_t>(cap.packets[i - 1].second));
    }
    EXPECT_TRUE(cap.ends.empty());
  }
  EXPECT_TRUE((*dev)->Close());
}

TEST_F(PulseEngineTest, CapturesASinkThroughItsMonitor) {
  auto dev = backend_->OpenDevice(SinkId(), kRate, 2);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE((*dev)->GetInfo().IsLoopback);
  Capture cap;
  cap.channels = 2;
  ASSERT_TRUE((*dev)->Start(cap.Callback(), cap.OnEnd()));

  const auto tone = Tone(kRate / 2, 2);
  const auto file = server_->Folder() / "loop_tone.raw";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
  }
  auto play = server_->StartPaplay(file, {}, {"--latency-msec=50"});
  ASSERT_TRUE(play) << play.error().Message();

  // A quarter of a second of loud audio, at about 440 Hz.
  std::vector<float> loud;
  ASSERT_TRUE(cap.Until([&] {
    loud.clear();
    for (size_t i = 0; i + 1 < cap.samples.size(); i += 2) {
      if (std::fabs(cap.samples[i]) > 0.05f || !loud.empty()) loud.push_back(cap.samples[i]);
    }
    return loud.size() >= kRate / 4;
  })) << "nothing loud arrived";
  // The tone's period from the spacing of upward zero crossings (the median,
  // so a gap of silence from a slow player does not skew it).
  std::vector<size_t> ups;
  float peak = 0;
  for (size_t i = 1; i < kRate / 4; ++i) {
    if (loud[i - 1] < 0 && loud[i] >= 0) ups.push_back(i);
    peak = std::max(peak, std::fabs(loud[i]));
  }
  ASSERT_GT(ups.size(), 10u);
  std::vector<size_t> spacing;
  for (size_t i = 1; i < ups.size(); ++i) spacing.push_back(ups[i] - ups[i - 1]);
  std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
  EXPECT_NEAR(static_cast<double>(kRate) / spacing[spacing.size() / 2], 440, 10);
  EXPECT_GT(peak, 0.4f);
  play->Stop();
  EXPECT_TRUE((*dev)->Close());
}

TEST_F(PulseEngineTest, ParecordIsAnExternalSessionAndOurOwnStreamIsNot) {
  auto list = backend_->EnumerateDevices().value();
  const std::string name = Find(list, MicId())->Name;
  auto own = backend_->OpenDevice(MicId(), kRate, 1);
  ASSERT_TRUE(own);
  Capture cap;
  ASSERT_TRUE((*own)->Start(cap.Callback()));
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 1));
  EXPECT_FALSE(backend_->HasExternalActiveSession(name));

  auto rec = server_->StartParecord(server_->MicName());
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 2));
  EXPECT_TRUE(backend_->HasExternalActiveSession(name));
  EXPECT_TRUE(backend_->HasExternalActiveSession(""));
  EXPECT_FALSE(backend_->HasExternalActiveSession("no such microphone"));
  rec->Stop(SIGINT);
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 1, /*at_least=*/false));
  EXPECT_FALSE(backend_->HasExternalActiveSession(name));
  EXPECT_TRUE((*own)->Close());
}

TEST_F(PulseEngineTest, ADeviceRemovedWhileCapturingEndsItsStream) {
  qv::testing::LogCapture log{IsMachineDependentLine};
  auto module = server_->LoadModule("module-null-source", {"source_name=qv_extra_mic", "rate=48000", "channels=1"});
  ASSERT_TRUE(module) << module.error().Message();
  const std::string id = std::string(kCaptureIdPrefix) + "qv_extra_mic";
  auto dev = backend_->OpenDevice(id, kRate, 1);
  ASSERT_TRUE(dev) << dev.error().Message();
  const std::string name = (*dev)->GetInfo().Name;
  Capture cap;
  ASSERT_TRUE((*dev)->Start(cap.Callback(), cap.OnEnd()));
  ASSERT_TRUE(cap.Until([&] { return !cap.packets.empty(); }));
  ASSERT_TRUE(server_->UnloadModule(*module));
  ASSERT_TRUE(cap.Until([&] { return !cap.ends.empty(); }));
  EXPECT_THAT(cap.ends[0], HasSubstr("code=0x88890004"));
  EXPECT_THAT(log.Lines(), Contains(fmt::format("[WASAPI] Device '{}' stopped listening (normal disconnect)", name)));
  EXPECT_TRUE((*dev)->Close());
  // Gone from the list, and opening it again fails.
  auto list = backend_->EnumerateDevices().value();
  EXPECT_EQ(Find(list, id), nullptr);
  EXPECT_EQ(backend_->OpenDevice(id, kRate, 1).error().Message(), "device not found: " + id);
}

// The engine's own packets of a source that keeps real time: one device
// period at most each, at consecutive positions, stamped by position; and,
// once the stream's first reads have dated it, the capture event fires for
// several packets at once (the client library's thread wakes once per
// fragment, not once per packet).
TEST_F(PulseEngineTest, PacketsOfOnePeriodComeSeveralToAWakeUp) {
  auto module = server_->LoadModule("module-null-source", {"source_name=qv_paced", "rate=48000", "channels=1"});
  ASSERT_TRUE(module) << module.error().Message();
  auto enumerator = engine_->CreateEnumerator().value();
  auto endpoints = enumerator->EnumAudioEndpoints(DataFlow::kCapture).value();
  std::shared_ptr<Endpoint> endpoint;
  for (uint32_t i = 0; i < endpoints->GetCount().value(); ++i) {
    auto e = endpoints->Item(i).value();
    if (e->GetId().value() == std::string(kCaptureIdPrefix) + "qv_paced") endpoint = e;
  }
  ASSERT_TRUE(endpoint);
  auto client = endpoint->ActivateAudioClient().value();
  const MixFormat format = client->GetMixFormat().value();
  const int64_t period = client->GetDevicePeriod().value();
  const auto periodFrames = static_cast<uint32_t>(format.sample_rate * period / 10000000);
  ASSERT_EQ(periodFrames, 480u);
  ASSERT_TRUE(client->Initialize(kStreamFlagsEventCallback, period, format));
  auto event = std::make_shared<CaptureEvent>();
  ASSERT_TRUE(client->SetEventHandle(event));
  auto capture = client->GetCaptureClient().value();
  ASSERT_TRUE(client->Start());

  struct Got {
    uint32_t frames;
    uint64_t position;
    std::chrono::steady_clock::time_point end;
  };
  std::vector<Got> got;
  // Wake-ups and packets from 0.5 s of audio on.
  const uint64_t steadyFrom = format.sample_rate / 2;
  int wakeUps = 0;
  size_t steadyPackets = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (got.size() < 200 && std::chrono::steady_clock::now() < deadline) {
    if (!event->Wait(200ms, {})) continue;
    if (!got.empty() && got.back().position >= steadyFrom) ++wakeUps;
    // Wait as a capture thread does: packets of the stream's first reads
    // are held back a little, and a later signal brings them.
    for (auto size = capture->GetNextPacketSize(); size && *size > 0; size = capture->GetNextPacketSize()) {
      auto p = capture->GetBuffer();
      ASSERT_TRUE(p) << p.error().text;
      ASSERT_TRUE(p->capture_end.has_value());
      got.push_back({p->frames, p->device_position, *p->capture_end});
      if (p->device_position >= steadyFrom) ++steadyPackets;
      ASSERT_TRUE(capture->ReleaseBuffer(p->frames));
    }
  }
  EXPECT_TRUE(client->Stop());
  ASSERT_GE(got.size(), 200u) << "the source stopped";
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GT(got[i].frames, 0u);
    EXPECT_LE(got[i].frames, periodFrames) << "packet " << i;
    if (i == 0) continue;
    EXPECT_EQ(got[i].position, got[i - 1].position + got[i - 1].frames) << "packet " << i;
    // A packet's stamp follows from its position; the stream's dating may
    // only move earlier as reads come, never by more than a fragment.
    const double step = std::chrono::duration<double, std::milli>(got[i].end - got[i - 1].end).count();
    const double expected = got[i].frames * 1000.0 / format.sample_rate;
    EXPECT_LE(step, expected + 0.01) << "packet " << i;
    EXPECT_GT(step, expected - 50) << "packet " << i;
  }
  // Measured on an idle machine: one wake-up per 2.6-4.7 packets with 40 ms
  // fragments, one per 1.3-1.6 packets with 10 ms fragments (the server may
  // send a fragment in parts; a loaded machine only merges wake-ups).
  EXPECT_LE(wakeUps * 2, static_cast<int>(steadyPackets)) << wakeUps << " wake-ups for " << steadyPackets << " packets";
  client.reset();
  EXPECT_TRUE(server_->UnloadModule(*module));
}

// A capture thread that falls behind and catches up gets every frame as it
// was written, at consecutive positions: the packets that wait for it keep
// their contents however many pile up.
TEST_F(PulseEngineTest, PacketsThatWaitForALateReaderKeepTheirContents) {
  auto enumerator = engine_->CreateEnumerator().value();
  auto endpoint = enumerator->GetDefaultAudioEndpoint(DataFlow::kCapture).value();
  ASSERT_EQ(endpoint->GetId().value(), MicId());
  auto client = endpoint->ActivateAudioClient().value();
  const MixFormat format = client->GetMixFormat().value();
  ASSERT_TRUE(client->Initialize(kStreamFlagsEventCallback, client->GetDevicePeriod().value(), format));
  auto event = std::make_shared<CaptureEvent>();
  ASSERT_TRUE(client->SetEventHandle(event));
  auto capture = client->GetCaptureClient().value();
  ASSERT_TRUE(client->Start());

  // Half a second of a ramp that is never silent, written in two parts: the
  // reader takes the first part's packets, then the second part comes at
  // once and waits for it.
  std::vector<int16_t> ramp(kRate / 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(1 + i % 20000);
  const size_t firstPart = kRate / 20;
  auto write = [&](size_t from, size_t to) {
    return server_->WriteMic(
        std::string_view(reinterpret_cast<const char*>(ramp.data() + from), (to - from) * sizeof(int16_t)));
  };
  ASSERT_TRUE(write(0, firstPart));

  std::vector<float> samples;
  std::optional<uint64_t> next;
  bool secondWritten = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (samples.size() < ramp.size() && std::chrono::steady_clock::now() < deadline) {
    (void)event->Wait(100ms, {});
    for (auto size = capture->GetNextPacketSize(); size && *size > 0; size = capture->GetNextPacketSize()) {
      auto p = capture->GetBuffer();
      ASSERT_TRUE(p) << p.error().text;
      if (next) {
        ASSERT_EQ(p->device_position, *next);
      }
      next = p->device_position + p->frames;
      const auto* f = reinterpret_cast<const float*>(p->data);
      // From the ramp's first frame on.
      const auto* from = samples.empty() ? std::find_if(f, f + p->frames, [](float v) { return v != 0; }) : f;
      samples.insert(samples.end(), from, f + p->frames);
      ASSERT_TRUE(capture->ReleaseBuffer(p->frames));
    }
    if (!secondWritten && samples.size() >= firstPart) {
      ASSERT_TRUE(write(firstPart, ramp.size()));
      secondWritten = true;
    }
  }
  EXPECT_TRUE(client->Stop());
  ASSERT_GE(samples.size(), ramp.size()) << "the ramp never arrived whole";
  for (size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(samples[i], ramp[i] / 32768.0f) << "frame " << i;
}

TEST_F(PulseEngineTest, DefaultMicrophoneIsNeverAMonitor) {
  ASSERT_TRUE(server_->Pactl({"set-default-source", server_->MonitorName()}));
  auto enumerator = engine_->CreateEnumerator().value();
  auto def = enumerator->GetDefaultAudioEndpoint(DataFlow::kCapture);
  ASSERT_TRUE(def) << def.error().text;
  EXPECT_EQ((*def)->GetId().value(), MicId());

  qv::testing::LogCapture log{IsMachineDependentLine};
  EXPECT_TRUE(CheckMicrophonePermissions());  // the default engine, through PULSE_SERVER
  EXPECT_THAT(log.Lines(), Contains("[Permissions] Microphone access GRANTED"));
  ASSERT_TRUE(server_->Pactl({"set-default-source", server_->MicName()}));
}

TEST_F(PulseEngineTest, MuteFollowsTheServer) {
  ASSERT_TRUE(backend_->SetMuteAll(true));
  EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_MUTED");
  auto out = server_->Pactl({"get-source-mute", server_->MicName()});
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr("yes"));
  ASSERT_TRUE(backend_->SetMuteAll(false));
  EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_UNMUTED");
}

// Keeps the server from running (SIGSTOP) while it lives: anything that
// still needs an answer from the server waits out its time-out and fails.
class PausedServer {
 public:
  explicit PausedServer(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~PausedServer() { ::kill(pid_, SIGCONT); }
  PausedServer(const PausedServer&) = delete;
  PausedServer& operator=(const PausedServer&) = delete;

 private:
  pid_t pid_;
};

std::vector<std::string> Ids(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.ID + " " + d.Name);
  return ids;
}

// A poll that finds nothing changed is answered from what the engine holds:
// with the server stopped it still lists the devices, the sessions, the
// mute states and the default microphone as they were.
TEST_F(PulseEngineTest, APollWithNothingChangedAsksTheServerNothing) {
  auto enumerator = engine_->CreateEnumerator().value();
  auto before = backend_->EnumerateDevices();
  ASSERT_TRUE(before) << before.error().Message();
  const std::string name = Find(*before, MicId())->Name;
  auto rec = server_->StartParecord(server_->MicName());
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 1));
  ASSERT_TRUE(Capture{}.Until([&] { return backend_->HasExternalActiveSession(name); }));
  ASSERT_EQ(backend_->CheckMuteAll().value(), "ALL_UNMUTED");
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(DataFlow::kCapture).value()->GetId().value(), MicId());
  // Every event of the new stream (the source's state change with it) in and
  // answered before the server stops.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(backend_->EnumerateDevices());
  ASSERT_TRUE(backend_->HasExternalActiveSession(name));
  {
    PausedServer paused(server_->DaemonPid());
    for (int poll = 0; poll < 3; ++poll) {
      auto list = backend_->EnumerateDevices();
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_EQ(Ids(*list), Ids(*before));
      EXPECT_TRUE(backend_->HasExternalActiveSession(name));
      EXPECT_EQ(backend_->CheckMuteAll().value(), "ALL_UNMUTED");
      auto def = enumerator->GetDefaultAudioEndpoint(DataFlow::kCapture);
      ASSERT_TRUE(def) << def.error().text;
      EXPECT_EQ((*def)->GetId().value(), MicId());
    }
  }
  rec->Stop(SIGINT);
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 0, /*at_least=*/false));
}

// Every change on the server reaches the polls through its event: devices
// that come, change (muted) or go, and a new default microphone. Once a
// poll has seen a change, the engine holds it (the server stopped, the poll
// answers the same).
TEST_F(PulseEngineTest, APollSeesEveryChangeOnTheServer) {
  auto enumerator = engine_->CreateEnumerator().value();
  // Another poller of the same engine keeps polling all along, as the
  // device detector does while the changes come.
  std::atomic<int> otherPolls = 0;
  std::jthread other([backend = NewAudioBackendWithEngine(engine_).value(), &otherPolls](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)backend->EnumerateDevices();
      (void)backend->HasExternalActiveSession("");
      ++otherPolls;
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(backend_->EnumerateDevices());
  const std::string sinkId = std::string(kRenderIdPrefix) + "qv_new_sink";
  const std::string micId = std::string(kCaptureIdPrefix) + "qv_new_mic";
  auto listed = [&](const std::string& id) -> std::optional<std::string> {
    auto list = backend_->EnumerateDevices();
    if (!list) return std::nullopt;
    const DeviceInfo* d = Find(*list, id);
    return d ? std::optional(d->Name) : std::nullopt;
  };
  auto defaultMic = [&] {
    auto def = enumerator->GetDefaultAudioEndpoint(DataFlow::kCapture);
    return def ? (*def)->GetId().value() : std::string();
  };
  // Polls as the device detector does until `seen` holds, then checks that
  // the engine holds it.
  auto pollUntil = [&](const std::function<bool()>& seen, const std::string& what) {
    ASSERT_TRUE(Capture{}.Until([&] { return seen(); }, 10s)) << what << ": never seen";
    // Every other event of the change (a sink's monitor, a state change) in
    // and answered before the server stops.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(seen()) << what;
    PausedServer paused(server_->DaemonPid());
    EXPECT_TRUE(seen()) << what << ": not held";
  };

  auto sink = server_->LoadModule("module-null-sink", {"sink_name=qv_new_sink", "rate=48000"});
  ASSERT_TRUE(sink) << sink.error().Message();
  pollUntil([&] { return listed(sinkId).has_value(); }, "a new sink");
  auto source = server_->LoadModule("module-null-source", {"source_name=qv_new_mic", "rate=48000"});
  ASSERT_TRUE(source) << source.error().Message();
  pollUntil([&] { return listed(micId).has_value(); }, "a new microphone");
  ASSERT_TRUE(server_->Pactl({"set-source-mute", "qv_new_mic", "1"}));
  pollUntil([&] { return backend_->CheckMuteAll().value() == "PARTIAL"; }, "a microphone muted");
  ASSERT_TRUE(server_->Pactl({"set-default-source", "qv_new_mic"}));
  pollUntil([&] { return defaultMic() == micId; }, "a new default microphone");
  ASSERT_TRUE(server_->Pactl({"set-default-source", server_->MicName()}));
  pollUntil([&] { return defaultMic() == MicId(); }, "the default microphone back");
  ASSERT_TRUE(server_->UnloadModule(*source));
  pollUntil([&] { return !listed(micId) && listed(MicId()); }, "a microphone gone");
  ASSERT_TRUE(server_->UnloadModule(*sink));
  pollUntil([&] { return !listed(sinkId) && listed(SinkId()); }, "a sink gone");
  other.request_stop();
  other.join();
  EXPECT_GT(otherPolls.load(), 0);
}

// An engine over the PulseAudio one whose capture clients keep the capture
// thread waiting at its first packet until Release: a capture thread that the
// scheduler gets to late.
class HeldEngine final : public CaptureEngine {
 public:
  explicit HeldEngine(std::shared_ptr<CaptureEngine> inner) : inner_(std::move(inner)) {}

  EngineResult<std::shared_ptr<Enumerator>> CreateEnumerator() override {
    auto e = inner_->CreateEnumerator();
    if (!e) return e;
    return std::shared_ptr<Enumerator>(std::make_shared<Enum>(*e, gate_));
  }
  void Release() { gate_->Open(); }
  // When the capture thread first found a packet waiting.
  std::optional<std::chrono::steady_clock::time_point> HeldSince() { return gate_->HeldSince(); }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::optional<std::chrono::steady_clock::time_point> held_since;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
    void Pass() {
      std::unique_lock lock(mu);
      if (!held_since) held_since = std::chrono::steady_clock::now();
      cv.wait_for(lock, 20s, [&] { return open; });
    }
    std::optional<std::chrono::steady_clock::time_point> HeldSince() {
      std::lock_guard lock(mu);
      return held_since;
    }
  };
  struct Capture final : CaptureClient {
    Capture(std::shared_ptr<CaptureClient> in, std::shared_ptr<Gate> g) : inner(std::move(in)), gate(std::move(g)) {}
    EngineResult<uint32_t> GetNextPacketSize() override {
      auto size = inner->GetNextPacketSize();
      if (size && *size > 0) gate->Pass();
      return size;
    }
    EngineResult<Packet> GetBuffer() override { return inner->GetBuffer(); }
    EngineResult<void> ReleaseBuffer(uint32_t frames) override { return inner->ReleaseBuffer(frames); }
    std::shared_ptr<CaptureClient> inner;
    std::shared_ptr<Gate> gate;
  };
  struct Audio final : AudioClient {
    Audio(std::shared_ptr<AudioClient> in, std::shared_ptr<Gate> g) : inner(std::move(in)), gate(std::move(g)) {}
    EngineResult<MixFormat> GetMixFormat() override { return inner->GetMixFormat(); }
    EngineResult<int64_t> GetDevicePeriod() override { return inner->GetDevicePeriod(); }
    EngineResult<void> Initialize(uint32_t flags, int64_t duration, const MixFormat& format) override {
      return inner->Initialize(flags, duration, format);
    }
    EngineResult<std::shared_ptr<CaptureClient>> GetCaptureClient() override {
      auto c = inner->GetCaptureClient();
      if (!c) return c;
      return std::shared_ptr<CaptureClient>(std::make_shared<Capture>(*c, gate));
    }
    EngineResult<void> SetEventHandle(std::shared_ptr<CaptureEvent> e) override { return inner->SetEventHandle(e); }
    EngineResult<void> Start() override { return inner->Start(); }
    EngineResult<void> Stop() override { return inner->Stop(); }
    std::shared_ptr<AudioClient> inner;
    std::shared_ptr<Gate> gate;
  };
  struct Point final : Endpoint {
    Point(std::shared_ptr<Endpoint> in, std::shared_ptr<Gate> g) : inner(std::move(in)), gate(std::move(g)) {}
    EngineResult<std::string> GetId() override { return inner->GetId(); }
    EngineResult<std::shared_ptr<PropertyStore>> OpenPropertyStore() override { return inner->OpenPropertyStore(); }
    EngineResult<std::shared_ptr<AudioClient>> ActivateAudioClient() override {
      auto a = inner->ActivateAudioClient();
      if (!a) return a;
      return std::shared_ptr<AudioClient>(std::make_shared<Audio>(*a, gate));
    }
    EngineResult<std::shared_ptr<SessionManager>> ActivateSessionManager() override {
      return inner->ActivateSessionManager();
    }
    EngineResult<bool> GetMute() override { return inner->GetMute(); }
    EngineResult<void> SetMute(bool mute) override { return inner->SetMute(mute); }
    std::shared_ptr<Endpoint> inner;
    std::shared_ptr<Gate> gate;
  };
  struct Collection final : EndpointCollection {
    Collection(std::shared_ptr<EndpointCollection> in, std::shared_ptr<Gate> g)
        : inner(std::move(in)), gate(std::move(g)) {}
    EngineResult<uint32_t> GetCount() override { return inner->GetCount(); }
    EngineResult<std::shared_ptr<Endpoint>> Item(uint32_t i) override {
      auto e = inner->Item(i);
      if (!e) return e;
      return std::shared_ptr<Endpoint>(std::make_shared<Point>(*e, gate));
    }
    std::shared_ptr<EndpointCollection> inner;
    std::shared_ptr<Gate> gate;
  };
  struct Enum final : Enumerator {
    Enum(std::shared_ptr<Enumerator> in, std::shared_ptr<Gate> g) : inner(std::move(in)), gate(std::move(g)) {}
    EngineResult<std::shared_ptr<EndpointCollection>> EnumAudioEndpoints(DataFlow flow) override {
      auto c = inner->EnumAudioEndpoints(flow);
      if (!c) return c;
      return std::shared_ptr<EndpointCollection>(std::make_shared<Collection>(*c, gate));
    }
    EngineResult<std::shared_ptr<Endpoint>> GetDefaultAudioEndpoint(DataFlow flow) override {
      return inner->GetDefaultAudioEndpoint(flow);
    }
    std::shared_ptr<Enumerator> inner;
    std::shared_ptr<Gate> gate;
  };

  std::shared_ptr<CaptureEngine> inner_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// What a stream's packets say about its timeline: where the device listener
// puts its first frame (the first packet's stamp less its length), and every
// packet's stamp against that.
struct Dated {
  std::mutex mu;
  int channels = 1;
  std::vector<float> samples;  // first channel
  std::vector<std::tuple<WallTime, int64_t, int64_t>> packets;  // stamp, position, frames

  AudioCallback Callback() {
    return [this](std::span<const float> s, WallTime stamp, int64_t pos) {
      std::lock_guard lock(mu);
      const auto frames = static_cast<int64_t>(s.size()) / channels;
      packets.emplace_back(stamp, pos, frames);
      for (int64_t i = 0; i < frames; ++i) samples.push_back(s[static_cast<size_t>(i * channels)]);
    };
  }
  // Seconds of audio delivered.
  double Seconds() {
    std::lock_guard lock(mu);
    return static_cast<double>(samples.size()) / kRate;
  }
  // The wall-clock time of the first frame, as the listener places it.
  WallTime FirstFrame() {
    std::lock_guard lock(mu);
    const auto& [stamp, pos, frames] = packets.front();
    return stamp - std::chrono::microseconds(frames * 1000000 / kRate);
  }
  // The time of the first loud frame on that timeline.
  std::optional<WallTime> FirstLoud() {
    const WallTime first = FirstFrame();
    std::lock_guard lock(mu);
    for (size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(samples[i]) > 0.3f) return first + std::chrono::microseconds(int64_t(i) * 1000000 / kRate);
    }
    return std::nullopt;
  }
  // The largest gap, in ms, between a packet's stamp and where its position
  // puts it on the first packet's timeline.
  double WorstStampMs() {
    const WallTime first = FirstFrame();
    std::lock_guard lock(mu);
    const int64_t pos0 = std::get<1>(packets.front());
    double worst = 0;
    for (const auto& [stamp, pos, frames] : packets) {
      const WallTime placed = first + std::chrono::microseconds((pos - pos0 + frames) * 1000000 / kRate);
      worst = std::max(worst, std::fabs(std::chrono::duration<double, std::milli>(stamp - placed).count()));
    }
    return worst;
  }
};

double Ms(WallTime::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Two captures of one sink: one runs, the other's capture thread is kept from
// its packets until the first has 0.4 s. The kept one's packets are dated by
// when they arrived, so both put the sink's first click at the same time, and
// the kept stream's first frame is not dated when its thread got to it.
TEST_F(PulseEngineTest, APacketIsDatedByItsCaptureNotByWhenTheCaptureThreadGotToIt) {
  auto held = std::make_shared<HeldEngine>(NewPulseEngine({.server = server_->Address()}));
  auto heldBackend = NewAudioBackendWithEngine(held).value();
  auto prompt = backend_->OpenDevice(SinkId(), kRate, 2);
  auto late = heldBackend->OpenDevice(SinkId(), kRate, 2);
  ASSERT_TRUE(prompt && late);
  Dated a, b;
  a.channels = b.channels = 2;
  ASSERT_TRUE((*prompt)->Start(a.Callback()));
  ASSERT_TRUE((*late)->Start(b.Callback()));
  ASSERT_TRUE(Capture{}.Until([&] { return held->HeldSince().has_value(); })) << "no packet for the kept stream";
  ASSERT_TRUE(Capture{}.Until([&] { return a.Seconds() >= 0.4; }));
  const WallTime released = std::chrono::system_clock::now();
  held->Release();

  // A click: 10 ms of a loud square wave after 0.2 s of silence.
  std::vector<int16_t> click(kRate / 2 * 2, 0);
  for (int i = kRate / 5; i < kRate / 5 + kRate / 100; ++i) click[2 * i] = click[2 * i + 1] = (i / 24) % 2 ? 25000 : -25000;
  const auto file = server_->Folder() / "click.raw";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(click.data()), click.size() * 2);
  auto player = server_->StartPaplay(file, {}, {"--latency-msec=20"});
  ASSERT_TRUE(player) << player.error().Message();
  std::optional<WallTime> clickA, clickB;
  ASSERT_TRUE(Capture{}.Until([&] {
    clickA = a.FirstLoud();
    clickB = b.FirstLoud();
    return clickA && clickB;
  })) << "the click never arrived";
  EXPECT_LT(std::fabs(Ms(*clickA - *clickB)), 100) << "the kept stream is placed apart from the prompt one";
  EXPECT_LT(Ms(b.FirstFrame() - released), -300) << "the kept stream's first packet is dated when it was handed out";
  // Every packet's stamp agrees with its position, the kept ones included
  // (a packet is dated by its arrival, so a burst's first packets by its
  // last one's).
  EXPECT_LT(a.WorstStampMs(), 250);
  EXPECT_LT(b.WorstStampMs(), 250);
  EXPECT_TRUE((*prompt)->Close());
  EXPECT_TRUE((*late)->Close());
}

// A source of fixed latency hands over its audio in bursts of 2 s. A capture
// thread kept from its first burst until the next one came still dates that
// burst when it arrived, as a prompt stream of the same source dates it.
TEST_F(PulseEngineTest, ABurstySourceIsDatedByArrivalWhateverTheCaptureThreadDoes) {
  auto module = server_->LoadModule("module-sine-source", {"source_name=qv_burst", "rate=48000", "frequency=440"});
  ASSERT_TRUE(module) << module.error().Message();
  const std::string id = std::string(kCaptureIdPrefix) + "qv_burst";
  auto held = std::make_shared<HeldEngine>(NewPulseEngine({.server = server_->Address()}));
  auto heldBackend = NewAudioBackendWithEngine(held).value();
  auto prompt = backend_->OpenDevice(id, kRate, 1);
  auto late = heldBackend->OpenDevice(id, kRate, 1);
  ASSERT_TRUE(prompt && late);
  Dated a, b;
  ASSERT_TRUE((*prompt)->Start(a.Callback()));
  ASSERT_TRUE((*late)->Start(b.Callback()));
  ASSERT_TRUE(Capture{}.Until([&] { return held->HeldSince().has_value(); })) << "no packet for the kept stream";
  // The kept stream goes on when the prompt one has had its next burst.
  const WallTime heldAt = std::chrono::system_clock::now();
  ASSERT_TRUE(Capture{}.Until([&] {
    std::lock_guard lock(a.mu);
    return !a.packets.empty() && std::get<0>(a.packets.back()) > heldAt + 1s;
  })) << "no next burst";
  const WallTime released = std::chrono::system_clock::now();
  held->Release();
  ASSERT_TRUE(Capture{}.Until([&] { return b.Seconds() > 0; }));
  EXPECT_LT(Ms(b.FirstFrame() - released), -1000) << "the kept stream's first packet is dated when it was handed out";
  // The prompt stream's packet that came with the kept stream's first one
  // (the same burst) carries the same time.
  WallTime keptStamp;
  {
    std::lock_guard lock(b.mu);
    keptStamp = std::get<0>(b.packets.front());
  }
  double closest = 1e9;
  {
    std::lock_guard lock(a.mu);
    for (const auto& [stamp, pos, frames] : a.packets) {
      if (std::fabs(Ms(stamp - keptStamp)) < std::fabs(closest)) closest = Ms(stamp - keptStamp);
    }
  }
  EXPECT_LT(std::fabs(closest), 100) << "the same burst is dated apart in the two streams";
  EXPECT_TRUE((*prompt)->Close());
  EXPECT_TRUE((*late)->Close());
  EXPECT_TRUE(server_->UnloadModule(*module));
}

TEST(PulseErrorTest, ServerErrorsKeepTheirMeaningForTheLayersAbove) {
  struct Case {
    int pa_error;
    uint32_t code;
    bool access_denied;
    bool exclusive;
  };
  const std::vector<Case> cases = {
      {PA_ERR_ACCESS, kEAccessDenied, true, false},
      {PA_ERR_BUSY, kAudclntEDeviceInUse, false, true},
      {PA_ERR_NOENTITY, kAudclntEDeviceInvalidated, false, false},
      {PA_ERR_KILLED, kAudclntEDeviceInvalidated, false, false},
      {PA_ERR_CONNECTIONTERMINATED, kAudclntEServiceNotRunning, false, false},
      {PA_ERR_CONNECTIONREFUSED, kAudclntEServiceNotRunning, false, false},
      {PA_ERR_INVALID, kEFail, false, false},
  };
  for (const auto& c : cases) {
    const EngineError e = PulseErrorToEngineError(c.pa_error);
    EXPECT_EQ(e.code, c.code) << e.text;
    EXPECT_EQ(IsAccessDeniedError(e.text), c.access_denied) << e.text;
    EXPECT_EQ(IsExclusiveModeError(e.text), c.exclusive) << e.text;
    EXPECT_TRUE(e.text.starts_with(SystemMessage(c.code))) << e.text;
  }
}

// A server with no microphone, which then goes away under a running stream.
TEST(PulseEngineAloneTest, NoMicrophoneThenServerGone) {
  PulseServerOptions options;
  options.microphone = PulseServerOptions::Microphone::kNone;
  auto server = PulseServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string address = (*server)->Address();
  qv::testing::LogCapture log{IsMachineDependentLine};
  {
    auto engine = NewPulseEngine({.server = address});
    EXPECT_TRUE(CheckMicrophonePermissionsWithEngine(*engine));
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("[Permissions] No default microphone found: Element not found.")));
  }

  auto backend = NewAudioBackendWithEngine(NewPulseEngine({.server = address})).value();
  auto list = backend->EnumerateDevices().value();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].IsLoopback);
  auto dev = backend->OpenDevice(list[0].ID, kRate, 2);
  ASSERT_TRUE(dev) << dev.error().Message();
  Capture cap;
  cap.channels = 2;
  ASSERT_TRUE((*dev)->Start(cap.Callback(), cap.OnEnd()));
  ASSERT_TRUE(cap.Until([&] { return !cap.packets.empty(); }));
  server->reset();
  ASSERT_TRUE(cap.Until([&] { return !cap.ends.empty(); }));
  EXPECT_THAT(cap.ends[0], HasSubstr("code=0x88890010"));
  EXPECT_THAT(log.Lines(), Contains(fmt::format("[ERROR] [WASAPI] Fatal error on device '{}', exiting readLoop",
                                                 list[0].Name)));
  EXPECT_TRUE((*dev)->Close());
  auto after = backend->EnumerateDevices();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Message(), HasSubstr("failed to create device enumerator"));
  EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("PANIC"))));
}

}  // namespace
}  // namespace qv::recorder::platform::pulse
