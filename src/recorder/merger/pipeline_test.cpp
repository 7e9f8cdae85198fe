// Devices joining a recording, in both pipelines: a capture that hands over a
// block the moment a device has a subscriber (a processing task that takes
// its first block while the chain is being connected) must see that block
// reach every file of the device, with nothing lost at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "recorder/merger/pipeline.h"
#include "testing/clock/fake_clock.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::merger {
namespace {

using multi_record::AudioData;
using multi_record::DeviceDataSubscriber;
using multi_record::DeviceInfo;

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// A 440 Hz sine at 0.25 (no peak for the enhancer), frame by frame from
// `position` on, distinct per channel.
AudioData Block(const std::string& id, int64_t position, int64_t frames) {
  std::vector<float> s(static_cast<size_t>(frames * kChannels));
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      s[static_cast<size_t>(f * kChannels + c)] =
          0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(position + f) / kRate + c));
    }
  }
  return AudioData{.DeviceID = id, .Position = position, .Samples = multi_record::MakeSampleBlock(std::move(s)),
                   .SampleRate = kRate, .Channels = kChannels};
}

// A capture facade whose devices are announced by the test. Each device has
// a queue of blocks: SubscribeToData hands the next one to every subscriber
// the device then has, before returning, as a processing task would that
// runs the moment the subscriber is in the list; Deliver hands out the rest.
class fakeCapture final : public multi_record::MultiAudioRecorder {
 public:
  explicit fakeCapture(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void Queue(const std::string& id, std::vector<AudioData> blocks) {
    std::lock_guard lock(mu_);
    for (auto& b : blocks) queued_[id].push_back(std::move(b));
  }
  void Announce(const DeviceInfo& device) {
    std::shared_ptr<multi_record::DeviceEventsSubscriber> events;
    {
      std::lock_guard lock(mu_);
      events = events_;
    }
    ASSERT_TRUE(events);
    events->OnDeviceAdded(device);
  }
  void Remove(const std::string& id) {
    std::shared_ptr<multi_record::DeviceEventsSubscriber> events;
    {
      std::lock_guard lock(mu_);
      events = events_;
      subscribers_.erase(id);
    }
    events->OnDeviceRemoved(id);
  }
  // Hands out every queued block of the device.
  void Deliver(const std::string& id) {
    while (deliverNext(id)) {
    }
  }
  // The pipeline as capture's device listener, as it was subscribed.
  std::shared_ptr<multi_record::DeviceEventsSubscriber> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Subscriptions(const std::string& id) {
    std::lock_guard lock(mu_);
    return subscribers_[id].size();
  }

  std::vector<DeviceInfo> GetDevices() override { return {}; }
  multi_record::SessionStartTime GetSessionStartTime() override {
    std::lock_guard lock(mu_);
    return start_;
  }
  Status Start(const multi_record::MultiAudioRecorderOptions&) override {
    std::lock_guard lock(mu_);
    start_ = multi_record::SessionStartTime{clock_->Now(), clock_->Monotonic()};
    return Ok();
  }
  Status Stop() override {
    std::lock_guard lock(mu_);
    subscribers_.clear();
    events_.reset();
    return Ok();
  }
  Status SubscribeToData(const std::string& id, std::shared_ptr<DeviceDataSubscriber> subscriber) override {
    {
      std::lock_guard lock(mu_);
      subscribers_[id].push_back(std::move(subscriber));
    }
    deliverNext(id);
    return Ok();
  }
  void SubscribeToDevice(std::shared_ptr<multi_record::DeviceEventsSubscriber> subscriber) override {
    std::lock_guard lock(mu_);
    events_ = std::move(subscriber);
  }
  void UnsubscribeFromData(const std::string& id, const std::shared_ptr<DeviceDataSubscriber>& subscriber) override {
    std::lock_guard lock(mu_);
    std::erase(subscribers_[id], subscriber);
  }
  void UnsubscribeFromDevice(const std::shared_ptr<multi_record::DeviceEventsSubscriber>&) override {
    std::lock_guard lock(mu_);
    events_.reset();
  }

 private:
  bool deliverNext(const std::string& id) {
    AudioData block;
    std::vector<std::shared_ptr<DeviceDataSubscriber>> subs;
    {
      std::lock_guard lock(mu_);
      auto& q = queued_[id];
      if (q.empty()) return false;
      block = std::move(q.front());
      q.pop_front();
      subs = subscribers_[id];
    }
    for (const auto& s : subs) s->OnAudioData(block);
    return true;
  }

  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  multi_record::SessionStartTime start_;
  std::shared_ptr<multi_record::DeviceEventsSubscriber> events_;
  std::map<std::string, std::vector<std::shared_ptr<DeviceDataSubscriber>>> subscribers_;
  std::map<std::string, std::deque<AudioData>> queued_;
};

// What one writer was given, per device.
class fakeWriter final : public writer::MultiWriter {
 public:
  class sink final : public DeviceDataSubscriber {
   public:
    void OnAudioData(const AudioData& data) override {
      std::lock_guard lock(mu);
      blocks.push_back(data);
    }
    std::vector<AudioData> Blocks() {
      std::lock_guard lock(mu);
      return blocks;
    }
    std::mutex mu;
    std::vector<AudioData> blocks;
  };

  std::shared_ptr<DeviceDataSubscriber> AddDevice(const DeviceInfo& device) override {
    std::lock_guard lock(mu_);
    auto& s = sinks_[device.DeviceID];
    if (!s) {
      s = std::make_shared<sink>();
      // A file's writer keeps the report set when it was made.
      fatalOf_[device.DeviceID] = fatal_;
    }
    return s;
  }
  // The device's file is closed: a device that comes back gets a new one.
  void RemoveDevice(const std::string& id) override {
    std::lock_guard lock(mu_);
    sinks_.erase(id);
    fatalOf_.erase(id);
  }
  void SetOnFatalError(writer::FatalErrorCallback callback) override {
    std::lock_guard lock(mu_);
    fatal_ = std::move(callback);
  }
  // What the writer tells when it gives up on a file's encoder.
  void GiveUp(const std::string& file, const Error& err) {
    writer::FatalErrorCallback callback;
    {
      std::lock_guard lock(mu_);
      callback = fatal_;
    }
    ASSERT_TRUE(callback);
    callback(file, err);
  }
  // What the device's file's writer tells when it gives up.
  void GiveUpDevice(const std::string& id, const std::string& file, const Error& err) {
    writer::FatalErrorCallback callback;
    {
      std::lock_guard lock(mu_);
      callback = fatalOf_[id];
    }
    ASSERT_TRUE(callback);
    callback(file, err);
  }
  void SetTimelineOrigin(WallTime) override {}
  Status Start(const std::string&, writer::CodecType codec, std::shared_ptr<info::RecordingInfoManager>) override {
    std::lock_guard lock(mu_);
    codec_ = codec;
    return Ok();
  }
  Status Stop() override { return Ok(); }

  writer::CodecType Codec() {
    std::lock_guard lock(mu_);
    return codec_;
  }
  std::vector<AudioData> Blocks(const std::string& id) {
    std::shared_ptr<sink> s;
    {
      std::lock_guard lock(mu_);
      auto it = sinks_.find(id);
      if (it == sinks_.end()) return {};
      s = it->second;
    }
    return s->Blocks();
  }

 private:
  std::mutex mu_;
  writer::CodecType codec_;
  writer::FatalErrorCallback fatal_;
  std::map<std::string, writer::FatalErrorCallback> fatalOf_;
  std::map<std::string, std::shared_ptr<sink>> sinks_;
};

int64_t Frames(const AudioData& b) {
  return static_cast<int64_t>(multi_record::SamplesOf(b.Samples).size()) / (b.Channels > 0 ? b.Channels : 1);
}

// The blocks cover [0, frames) of the device's timeline without a gap.
void ExpectWholeStream(const std::vector<AudioData>& blocks, int64_t frames, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().Position, 0) << "the start of the stream is missing";
  int64_t next = blocks.front().Position;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.Position, next);
    next = b.Position + Frames(b);
  }
  EXPECT_EQ(next, frames);
}

struct Fixture {
  Fixture() {
    folder = std::filesystem::temp_directory_path() /
             ("qv_pipeline_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }

  PipelineDeps Deps() {
    PipelineDeps deps;
    deps.clock = clock;
    deps.checkFFmpeg = [] { return Ok(); };
    deps.newRecorder = [this] { return capture; };
    deps.newWriter = [this] {
      auto w = std::make_shared<fakeWriter>();
      writers.push_back(w);
      return w;
    };
    return deps;
  }
  std::shared_ptr<fakeWriter> WriterFor(const std::string& codec) {
    for (auto& w : writers) {
      if (w->Codec() == codec) return w;
    }
    return nullptr;
  }
  // A device whose first block is a burst of 1.2 s, then two of 10 ms.
  int64_t QueueBurst(const std::string& id) {
    capture->Queue(id, {Block(id, 0, 57600), Block(id, 57600, 480), Block(id, 58080, 480)});
    return 58560;
  }

  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<fakeCapture> capture = std::make_shared<fakeCapture>(clock);
  std::vector<std::shared_ptr<fakeWriter>> writers;
  std::filesystem::path folder;
  qv::testing::LogCapture log;
};

DeviceInfo Device(const std::string& id, bool loopback) {
  return DeviceInfo{.DeviceID = id, .Name = id, .IsLoopback = loopback, .Channels = kChannels,
                    .SampleRate = kRate};
}

TEST(PerDevicePipelineTest, EveryFileGetsTheBlockDeliveredWhileItsChainIsConnected) {
  for (const std::string codecs : {"aac-h264", "opus-vp9"}) {
    SCOPED_TRACE(codecs);
    Fixture fx;
    auto pipeline = NewPerDevicePipeline(std::make_shared<service::eventbus::EventBus>(), fx.Deps());
    ASSERT_TRUE(pipeline->Start(fx.folder.string(), nullptr, PipelineOptions{.CodecsType = codecs}));
    auto writer = fx.WriterFor(codecs == "aac-h264" ? "aac" : "opus");
    ASSERT_TRUE(writer);

    // One device at the start, the others joining while it records.
    const int64_t micFrames = fx.QueueBurst("mic-1");
    fx.capture->Announce(Device("mic-1", false));
    fx.capture->Deliver("mic-1");
    const int64_t monFrames = fx.QueueBurst("mon-1");
    fx.capture->Announce(Device("mon-1", true));
    fx.capture->Deliver("mon-1");
    const int64_t mic2Frames = fx.QueueBurst("mic-2");
    fx.capture->Announce(Device("mic-2", false));
    fx.capture->Deliver("mic-2");

    // Each device is one subscription of capture.
    EXPECT_EQ(fx.capture->Subscriptions("mic-1"), 1u);
    EXPECT_EQ(fx.capture->Subscriptions("mon-1"), 1u);
    ExpectWholeStream(writer->Blocks("mic-1"), micFrames, "mic-1");
    ExpectWholeStream(writer->Blocks("mon-1"), monFrames, "mon-1");
    ExpectWholeStream(writer->Blocks("mic-2"), mic2Frames, "mic-2");
    EXPECT_EQ(fx.log.Count("[MicEnhancer] Device mic-1: no peak, fadein=100ms"), 1);
    ASSERT_TRUE(pipeline->Stop());
  }
}

TEST(MergerPipelineTest, RawFilesAndTheMergedStreamGetTheBlockDeliveredWhileTheChainIsConnected) {
  Fixture fx;
  auto pipeline = NewMergerPipeline(nullptr, fx.Deps());
  ASSERT_TRUE(pipeline->Start(fx.folder.string(), nullptr,
                              PipelineOptions{.CodecsType = "opus-vp9", .RecordPerDevice = true}));
  auto raw = fx.WriterFor("flac");
  auto merged = fx.WriterFor("opus");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(merged);

  std::map<std::string, std::vector<AudioData>> sent;
  const std::vector<std::pair<std::string, bool>> devices = {{"mic-1", false}, {"mon-1", true}, {"mic-2", false}};
  for (const auto& [id, loopback] : devices) {
    fx.QueueBurst(id);
    sent[id] = {Block(id, 0, 57600), Block(id, 57600, 480), Block(id, 58080, 480)};
    fx.capture->Announce(Device(id, loopback));
    fx.capture->Deliver(id);
    EXPECT_EQ(fx.capture->Subscriptions(id), 1u);
  }
  // The raw files take capture's blocks as they came.
  for (const auto& [id, blocks] : sent) {
    SCOPED_TRACE(id);
    const auto got = raw->Blocks(id);
    ASSERT_EQ(got.size(), blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Position, blocks[i].Position);
      EXPECT_TRUE(std::ranges::equal(multi_record::SamplesOf(got[i].Samples),
                                     multi_record::SamplesOf(blocks[i].Samples)));
    }
  }

  // The first microphone is the merged stream's left side: its burst is
  // there once the merger has drained at the stop.
  ASSERT_TRUE(pipeline->Stop());
  float peakLeft = 0;
  int64_t frames = 0;
  for (const auto& b : merged->Blocks("merged")) {
    const auto s = multi_record::SamplesOf(b.Samples);
    for (size_t i = 0; i < s.size(); i += 2) {
      // Past the enhancer's 100 ms fade-in, within the burst.
      const int64_t frame = b.Position + static_cast<int64_t>(i / 2);
      if (frame >= 9600 && frame < 57600) peakLeft = std::max(peakLeft, std::fabs(s[i]));
    }
    frames += Frames(b);
  }
  EXPECT_GE(frames, 57600);
  EXPECT_GT(peakLeft, 0.1f);
}

// A device that capture announces after the stop (its announcement raced
// the stop) gets no chain: it would feed a stopped merger and writers.
TEST(MergerPipelineTest, DeviceAnnouncedAfterTheStopGetsNoChain) {
  Fixture fx;
  auto pipeline = NewMergerPipeline(nullptr, fx.Deps());
  ASSERT_TRUE(pipeline->Start(fx.folder.string(), nullptr,
                              PipelineOptions{.CodecsType = "opus-vp9", .RecordPerDevice = true}));
  auto events = fx.capture->Events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(pipeline->Stop());
  events->OnDeviceAdded(Device("mic-late", false));
  events->OnDeviceAdded(Device("mon-late", true));
  EXPECT_EQ(fx.capture->Subscriptions("mic-late"), 0u);
  EXPECT_EQ(fx.capture->Subscriptions("mon-late"), 0u);
  EXPECT_FALSE(fx.log.Contains("pipeline setup complete"));
}

// A writer that gave up on a file's encoder: a "WRITE_FAILED" device error for
// the file in every case, and the end of the session (said in the event) only
// for the merged file.
TEST(PipelineWriterFailureTest, GivingUpIsADeviceErrorAndForTheMergedFileFatal) {
  struct Case {
    std::string name;
    bool merged;          // the merged pipeline (with raw files), else per-device
    std::string codec;    // the writer that gives up
    std::string file;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"merged file", true, "opus", "merged.ogg", true},
      {"raw file beside the merged one", true, "flac", "00-00-01-000_mic_Desk.flac", false},
      {"per-device file", false, "opus", "00-00-01-000_mic_Desk.ogg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::mutex mu;
    std::vector<std::string> errors;
    std::vector<std::string> fatal;
    auto bus = std::make_shared<service::eventbus::EventBus>();  // goes first: its handlers use the above
    ASSERT_TRUE(bus->SubscribeExact("device:error", [&](const service::eventbus::Event& e) {
      std::lock_guard lock(mu);
      const auto& v = e.Data.at(0);
      errors.push_back(v.at("deviceName").get<std::string>() + ": " + v.at("error").get<std::string>() + " (" +
                       v.at("reason").get<std::string>() + (v.value("recordingStopped", false) ? ", stopped)" : ")"));
    }));
    auto pipeline = c.merged ? NewMergerPipeline(bus, fx.Deps()) : NewPerDevicePipeline(bus, fx.Deps());
    pipeline->SetOnFatalError([&](const Error& err) {
      std::lock_guard lock(mu);
      fatal.push_back(err.Message());
    });
    ASSERT_TRUE(pipeline->Start(fx.folder.string(), nullptr,
                                PipelineOptions{.CodecsType = "opus-vp9", .RecordPerDevice = c.merged}));
    auto writer = fx.WriterFor(c.codec);
    ASSERT_TRUE(writer);
    writer->GiveUp(c.file, Error("ffmpeg failed 3 times in a row: ffmpeg process died unexpectedly"));
    auto reported = [&] {
      std::lock_guard lock(mu);
      return !errors.empty();
    };
    // The bus delivers on a task of its own.
    for (int i = 0; i < 2000 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(errors, std::vector<std::string>{c.file +
                                                 ": ffmpeg failed 3 times in a row: ffmpeg process died unexpectedly" +
                                                 (c.fatal ? " (WRITE_FAILED, stopped)" : " (WRITE_FAILED)")});
      EXPECT_EQ(fatal.size(), c.fatal ? 1u : 0u);
    }
    ASSERT_TRUE(pipeline->Stop());
  }
}

// Per-device files that give up one by one: the recording goes on while
// another file still writes, and ends (said in the event, and through the
// fatal path) with the give-up that leaves none writing. A device that went
// away no longer counts as writing; one that comes back does again.
TEST(PipelineWriterFailureTest, PerDeviceRecordingEndsWhenNoFileIsLeftWriting) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;     // "giveup <device>", "remove <device>", "add <device>"
    std::vector<std::string> expected;  // the device errors
    size_t fatal;
  };
  const std::vector<Case> cases = {
      {"one of two gives up", {"giveup mic"}, {"mic.ogg (WRITE_FAILED)"}, 0},
      {"both give up", {"giveup mic", "giveup mon"}, {"mic.ogg (WRITE_FAILED)", "mon.ogg (WRITE_FAILED, stopped)"}, 1},
      {"the other device went", {"remove mon", "giveup mic"}, {"mic.ogg (WRITE_FAILED, stopped)"}, 1},
      {"a device came back", {"remove mon", "add mon", "giveup mic"}, {"mic.ogg (WRITE_FAILED)"}, 0},
      {"the same file twice", {"giveup mic", "giveup mic"}, {"mic.ogg (WRITE_FAILED)", "mic.ogg (WRITE_FAILED)"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::mutex mu;
    std::vector<std::string> errors;
    size_t fatal = 0;
    auto bus = std::make_shared<service::eventbus::EventBus>();  // goes first: its handlers use the above
    ASSERT_TRUE(bus->SubscribeExact("device:error", [&](const service::eventbus::Event& e) {
      std::lock_guard lock(mu);
      const auto& v = e.Data.at(0);
      errors.push_back(v.at("deviceName").get<std::string>() + " (" + v.at("reason").get<std::string>() +
                       (v.value("recordingStopped", false) ? ", stopped)" : ")"));
    }));
    auto pipeline = NewPerDevicePipeline(bus, fx.Deps());
    pipeline->SetOnFatalError([&](const Error&) {
      std::lock_guard lock(mu);
      ++fatal;
    });
    ASSERT_TRUE(pipeline->Start(fx.folder.string(), nullptr, PipelineOptions{.CodecsType = "opus-vp9"}));
    auto writer = fx.WriterFor("opus");
    ASSERT_TRUE(writer);
    fx.capture->Announce(Device("mic", false));
    fx.capture->Announce(Device("mon", true));
    for (const auto& step : c.steps) {
      const std::string id = step.substr(step.find(' ') + 1);
      if (step.starts_with("giveup")) {
        writer->GiveUpDevice(id, id + ".ogg", Error("ffmpeg failed 3 times in a row: ffmpeg not found"));
      } else if (step.starts_with("remove")) {
        fx.capture->Remove(id);
      } else {
        fx.capture->Announce(Device(id, id == "mon"));
      }
    }
    auto reported = [&] {
      std::lock_guard lock(mu);
      return errors.size() >= c.expected.size();
    };
    // The bus delivers on a task of its own.
    for (int i = 0; i < 2000 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pipeline->Stop());
    // The bus delivers each event on a task of its own, in either order.
    auto expected = c.expected;
    std::ranges::sort(expected);
    std::lock_guard lock(mu);
    std::ranges::sort(errors);
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(fatal, c.fatal);
  }
}

}  // namespace
}  // namespace qv::recorder::merger
