// Writers and writer sets on a real registry record: naming, registration,
// sizes and counts with Debian's ffmpeg, and what a failing encoder does to
// the record, with fake ffmpeg scripts and the fake clock.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/info/recording_info_manager.h"
#include "recorder/writer/audio_writer.h"
#include "recorder/writer/multi_writer.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/log_capture/log_capture.h"

namespace qv::recorder::writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using multi_record::AudioData;
using multi_record::DeviceInfo;
using qv::testing::FakeClock;
using qv::testing::LogCapture;
using qv::testing::WaitUntilOtherThreadsBlock;

constexpr int64_t kLocalId = 1767268800000;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qv-wr-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path FakeFFmpeg(const std::string& name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "testing" / "fake_ffmpeg" / name;
}

AudioData Block(size_t samples, float value = 0.25f) {
  return AudioData{"dev", 0, multi_record::MakeSampleBlock(std::vector<float>(samples, value))};
}

std::optional<info::RecordingFileInfo> FileIn(const info::RecordingInfoManager& rim, const std::string& name) {
  for (const auto& f : rim.GetSnapshot().files) {
    if (f.info && f.info->filename == name) return f;
  }
  return std::nullopt;
}

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

// Context switches so far of the threads of this process with the given
// name: a thread that sleeps throughout adds none.
int64_t SwitchesOf(const std::string& name) {
  int64_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        n += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// The samples in a file that fake ffmpeg copied its input into.
std::vector<float> SamplesIn(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> got(bytes.size() / sizeof(float));
  std::memcpy(got.data(), bytes.data(), got.size() * sizeof(float));
  return got;
}

struct FatalCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  FatalErrorCallback Callback() {
    return [this](const std::string& file, const Error& e) {
      std::lock_guard lock(mu);
      calls.push_back(file + ": " + e.Message());
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class WriterTest : public ::testing::Test {
 protected:
  void TearDown() override { rim_->Stop(); }

  FileInfo Describe(const std::string& name, const std::string& device_id, int channels = 2) {
    return FileInfo{.FilePath = (dir_.path / name).string(),
                    .FileName = name,
                    .DeviceID = device_id,
                    .DeviceName = device_id == "merged" ? "" : "Desk Mic",
                    .SampleRate = 48000,
                    .Channels = channels};
  }
  WriterEnv Scripted(const std::string& script) {
    return WriterEnv{.clock = clock_,
                     .encoder = {.clock = clock_, .find_ffmpeg = [p = FakeFFmpeg(script)]() -> Result<fs::path> {
                                   return p;
                                 }}};
  }

  LogCapture log_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<info::RecordingInfoManager> rim_ = info::NewRecordingInfoManager(kLocalId, dir_.path, {});
  FatalCalls fatal_;
};

TEST_F(WriterTest, WritesOneSecondWithRealFFmpegAndRecordsIt) {
  auto w = NewAudioWriter(Describe("merged.ogg", "merged"), "opus", rim_, kLocalId + 7, fatal_.Callback());
  w->OnAudioData(Block(0));
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());  // nothing yet: not registered
  for (int i = 0; i < 50; ++i) w->OnAudioData(Block(1920));

  // Registered once ffmpeg has made the file (the size monitor runs on real
  // time here).
  std::optional<info::RecordingFileInfo> registered;
  for (int i = 0; i < 2000 && !(registered = FileIn(*rim_, "merged.ogg")); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered->info, (info::UploaderFileInfo{"merged.ogg", "audio", kLocalId + 7, "independent_channels",
                                                       "merged"}));
  EXPECT_TRUE(registered->recording_in_progress);

  auto closed = w->CloseWithTimeout(0s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->FrameCount, 96000);
  EXPECT_EQ(closed->Duration, 1s);
  EXPECT_GT(closed->FileSize, 0);
  EXPECT_EQ(closed->FileSize, static_cast<int64_t>(fs::file_size(dir_.path / "merged.ogg")));

  const auto file = FileIn(*rim_, "merged.ogg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->file_size, closed->FileSize);
  EXPECT_EQ(file->frame_count, 96000);
  EXPECT_FALSE(file->recording_in_progress);
  EXPECT_EQ(file->upload_status, "idle");
  EXPECT_TRUE(log_.Contains("[AudioWriter] Closed: merged.ogg (size=" + std::to_string(closed->FileSize) +
                            ", frameCount=96000, duration=1s)"));

  // Closed: blocks are dropped, a second close gives nothing.
  w->OnAudioData(Block(1920));
  EXPECT_FALSE(w->CloseWithTimeout(0s));
  EXPECT_TRUE(fatal_.Get().empty());
}

TEST_F(WriterTest, WriterWithoutBlocksLeavesNoFileAndNoRecordEntry) {
  auto w = NewAudioWriter(Describe("00-00-01-000_mic_Desk_Mic.ogg", "mic1"), "opus", rim_, kLocalId, nullptr,
                          Scripted("never_reads"));
  auto closed = w->CloseWithTimeout(0s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->FileSize, 0);
  EXPECT_EQ(closed->FrameCount, 0);
  EXPECT_EQ(closed->Duration, 0s);
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());
  EXPECT_FALSE(fs::exists(dir_.path / "00-00-01-000_mic_Desk_Mic.ogg"));
}

TEST_F(WriterTest, FileThatFFmpegLeftEmptyIsNeitherRegisteredNorKept) {
  // ffmpeg makes its file at once but may end, or be ended, before it writes
  // to it (a device restarted as another joins): no empty entry to upload.
  auto w = NewAudioWriter(Describe("00-00-00-500_mic_Desk_Mic.ogg", "mic1"), "opus", rim_, kLocalId, nullptr,
                          Scripted("writes_nothing"));
  for (int i = 0; i < 3; ++i) w->OnAudioData(Block(960));
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(AudioWriter::kBatchWait);  // less than a batch: out once it has waited
  const fs::path out = dir_.path / "00-00-00-500_mic_Desk_Mic.ogg";
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(out));
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(1s);  // size-monitor ticks
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  w->OnAudioData(Block(960));
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());

  auto closed = w->CloseWithTimeout(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->FileSize, 0);
  EXPECT_EQ(closed->FrameCount, 4 * 960);
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(log_.Contains("[AudioWriter] 00-00-00-500_mic_Desk_Mic.ogg holds no audio: removed"));
}

TEST_F(WriterTest, FFmpegThatCannotStartIsTriedThreeTimesThenGivenUpOnce) {
  WriterEnv missing{.clock = clock_,
                    .encoder = {.clock = clock_, .find_ffmpeg = []() -> Result<fs::path> {
                                  return Fail("ffmpeg not found: no executable /opt/ffmpeg, nor one on PATH (/bin)");
                                }}};
  auto broken = NewAudioWriter(Describe("b.flac", "mic1"), "flac", rim_, kLocalId, fatal_.Callback(), missing);
  for (int i = 0; i < 10; ++i) broken->OnAudioData(Block(960));
  auto closed = broken->CloseWithTimeout(0s);
  ASSERT_TRUE(closed);

  EXPECT_EQ(fatal_.Get(), std::vector<std::string>{
                              "b.flac: ffmpeg failed 3 times in a row: failed to start ffmpeg: ffmpeg not found: no "
                              "executable /opt/ffmpeg, nor one on PATH (/bin)"});
  EXPECT_EQ(log_.Count("Failed to start ffmpeg"), 3);
  EXPECT_EQ(broken->FileNames(), (std::vector<std::string>{"b.flac", "b_2.flac", "b_3.flac"}));
  EXPECT_EQ(broken->DroppedSamples(), 9600);
  EXPECT_EQ(closed->FrameCount, 0);
  // No file was ever made: nothing in the record keeps the upload waiting.
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());
  for (const auto& name : broken->FileNames()) EXPECT_FALSE(fs::exists(dir_.path / name)) << name;
}

// ffmpeg dies after writing the first block: the file keeps what it holds,
// the stream goes on in the next file, registered where its first block
// lies, and the failed file leaves the recording state once that one is
// registered (never a moment with no file being recorded).
TEST_F(WriterTest, EncoderThatDiesMidRecordingContinuesInTheNextFile) {
  auto w = NewAudioWriter(Describe("m.flac", "mic1", 1), "flac", rim_, kLocalId, fatal_.Callback(),
                          Scripted("dies_once"));
  w->OnAudioData(Block(960));
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(AudioWriter::kBatchWait);
  ASSERT_TRUE(log_.WaitFor("STDERR: ffmpeg: fake crash"));
  for (int i = 0; i < 100 && !log_.Contains("Encoder fatal error for m.flac"); ++i) {
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    clock_->Advance(1s);
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  }
  // Until the next file is there the recording must not look ended.
  const auto first = FileIn(*rim_, "m.flac");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->recording_in_progress);
  EXPECT_EQ(rim_->GetSnapshot().recording_status, "recording");

  w->OnAudioData(Block(960, 0.5f));
  w->OnAudioData(Block(960, 0.5f));
  std::optional<info::RecordingFileInfo> next;
  for (int i = 0; i < 200 && !((next = FileIn(*rim_, "m_2.flac")) && !FileIn(*rim_, "m.flac")->recording_in_progress);
       ++i) {
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    clock_->Advance(100ms);  // a size-monitor tick
  }
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->recording_in_progress);
  EXPECT_FALSE(FileIn(*rim_, "m.flac")->recording_in_progress);
  EXPECT_EQ(FileIn(*rim_, "m.flac")->file_size, 3840);
  EXPECT_EQ(rim_->GetSnapshot().recording_status, "recording");
  auto closed = w->CloseWithTimeout(0s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(w->FileNames(), (std::vector<std::string>{"m.flac", "m_2.flac"}));
  EXPECT_EQ(closed->FileName, "m_2.flac");
  EXPECT_EQ(closed->FileSize, 2 * 3840);
  EXPECT_EQ(closed->FrameCount, 2 * 960);
  next = FileIn(*rim_, "m_2.flac");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->info->on_device_start_time_ms, kLocalId + 20);  // after the first file's 20 ms
  EXPECT_EQ(next->file_size, 2 * 3840);
  EXPECT_FALSE(next->recording_in_progress);
  EXPECT_EQ(FileIn(*rim_, "m.flac")->file_size, 3840);
  EXPECT_TRUE(fatal_.Get().empty());  // one death is not the end
  EXPECT_TRUE(log_.Contains("[AudioWriter] m.flac continues in m_2.flac"));
}

// ffmpeg gets the blocks in batches on the writers' tick: once they make up
// 100 ms of audio, or, when fewer come, once the oldest has waited 100 ms;
// in order and in one piece. Once ffmpeg runs, the ticker's thread writes
// them: neither the delivering thread nor the tick wakes the writer's own.
TEST_F(WriterTest, BlocksReachFFmpegInBatchesOfAbout100msOnTheTick) {
  auto w = NewAudioWriter(Describe("b.flac", "mic1", 1), "flac", rim_, kLocalId, nullptr, Scripted("copies_input"));
  const fs::path out = dir_.path / "b.flac";
  std::vector<float> expected;
  auto deliver = [&](int from, int to) {  // 20 ms blocks of the values from..to
    for (int v = from; v <= to; ++v) {
      w->OnAudioData(Block(960, static_cast<float>(v)));
      expected.insert(expected.end(), 960, static_cast<float>(v));
    }
  };
  auto written = [&] {
    std::ifstream in(out, std::ios::binary);
    std::vector<float> got(expected.size() + 1);
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * sizeof(float)));
    got.resize(static_cast<size_t>(in.gcount()) / sizeof(float));
    return got;
  };
  auto wait_for_all = [&] {
    for (int i = 0; i < 2000 && written().size() < expected.size(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(written(), expected);
  };

  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(50ms);
  deliver(1, 3);  // 60 ms
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(50ms);  // a tick, but the blocks have waited 50 ms only
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_FALSE(log_.Contains("Started ffmpeg process"));  // ffmpeg starts with the first batch
  clock_->Advance(100ms);
  wait_for_all();

  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  const int64_t worker_switches = SwitchesOf("qv-writer");
  deliver(4, 7);  // 80 ms: waits
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_EQ(written().size(), 3u * 960);
  deliver(8, 8);  // 100 ms: goes out on the next tick
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_EQ(written().size(), 3u * 960);
  clock_->Advance(100ms);
  wait_for_all();
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_EQ(SwitchesOf("qv-writer"), worker_switches);
  deliver(9, 9);
  auto closed = w->CloseWithTimeout(0s);  // the close takes the rest
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->FrameCount, 9 * 960);
  EXPECT_EQ(written(), expected);
}

// A stream that falls just short of a batch at a tick: the next tick holds
// nearly two, more than ffmpeg's pipe takes at once for 48 kHz stereo. One
// batch goes out a tick and the rest waits for the next, so every write fits
// and the writer's own thread is never needed.
TEST_F(WriterTest, SteadyStreamGoesOutOneBatchPerTickWithoutTheWritersThread) {
  auto w = NewAudioWriter(Describe("st.flac", "mic1", 2), "flac", rim_, kLocalId, nullptr, Scripted("copies_input"));
  std::vector<float> sent;
  float next = 0;
  auto deliver = [&](int blocks) {  // 20 ms blocks, each sample its own value
    for (int b = 0; b < blocks; ++b) {
      std::vector<float> block(1920);
      for (float& x : block) x = next++;
      w->OnAudioData(AudioData{"dev", 0, multi_record::MakeSampleBlock(block)});
      sent.insert(sent.end(), block.begin(), block.end());
    }
  };
  auto tick = [&](int blocks) {  // the blocks come 10 ms after a tick, the next tick 90 ms later
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    clock_->Advance(10ms);
    deliver(blocks);
    clock_->Advance(90ms);
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  };
  tick(5);  // ffmpeg starts on the writer's thread
  for (int i = 0; i < 2000 && SamplesIn(dir_.path / "st.flac").size() < sent.size(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(SamplesIn(dir_.path / "st.flac"), sent);
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  const int64_t worker_switches = SwitchesOf("qv-writer");
  tick(4);  // 80 ms that waited 90 ms: wait on
  const size_t behind = 4 * 1920;  // still queued after each tick
  for (int t = 0; t < 10; ++t) {
    tick(5);
    // ffmpeg has read the batch before the next comes (a busy machine may
    // keep it from reading for a while, and then a write may find the pipe
    // full): what is measured is whether one tick's write fits in the pipe.
    for (int i = 0; i < 2000 && SamplesIn(dir_.path / "st.flac").size() < sent.size() - behind; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(SamplesIn(dir_.path / "st.flac"), std::vector<float>(sent.begin(), sent.end() - behind)) << t;
  }
  EXPECT_EQ(SwitchesOf("qv-writer"), worker_switches);
  ASSERT_TRUE(w->CloseWithTimeout(0s));
  EXPECT_EQ(SamplesIn(dir_.path / "st.flac"), sent);
}

// A file whose ffmpeg stops reading: what its pipe cannot take on a tick
// goes to the file's own thread, which writes it, and what is queued behind
// it, byte for byte in order once ffmpeg reads again; meanwhile the ticker
// writes the other file of the set on every tick, and it takes the slow file
// back once that has caught up.
TEST_F(WriterTest, SlowFFmpegGetsEveryByteInOrderWhileTheOtherFileKeepsBeingWritten) {
  const fs::path release = dir_.path / "release";
  ::setenv("QV_FAKE_FFMPEG_RELEASE", release.c_str(), 1);
  auto ticker = std::make_shared<WriterTicker>(clock_);
  WriterEnv slow_env = Scripted("reads_after_release");
  WriterEnv quick_env = Scripted("copies_input");
  slow_env.ticker = quick_env.ticker = ticker;
  auto slow = NewAudioWriter(Describe("slow.flac", "s", 1), "flac", rim_, kLocalId, fatal_.Callback(), slow_env);
  auto quick = NewAudioWriter(Describe("quick.flac", "q", 1), "flac", rim_, kLocalId, fatal_.Callback(), quick_env);
  std::vector<float> sent;  // to both
  float next = 0;
  auto tick = [&] {  // 100 ms of 20 ms blocks, each sample its own value, then the tick
    for (int b = 0; b < 5; ++b) {
      std::vector<float> block(960);
      for (float& x : block) x = next++;
      const AudioData data{"dev", 0, multi_record::MakeSampleBlock(block)};
      slow->OnAudioData(data);
      quick->OnAudioData(data);
      sent.insert(sent.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(WaitUntilOtherThreadsBlock());
    clock_->Advance(100ms);
  };
  auto wait_for = [&](const fs::path& file, size_t samples) {
    for (int i = 0; i < 2000 && SamplesIn(file).size() < samples; ++i) std::this_thread::sleep_for(5ms);
  };

  // 2 s of audio: 384 KB, several times what the slow file's pipe holds.
  int64_t worker_switches = 0;
  for (int i = 0; i < 20; ++i) {
    tick();
    wait_for(dir_.path / "quick.flac", sent.size());
    ASSERT_EQ(SamplesIn(dir_.path / "quick.flac"), sent) << "tick " << i;
    // Both ffmpegs started on the first tick, by the files' own threads.
    if (i == 0) {
      ASSERT_TRUE(WaitUntilOtherThreadsBlock());
      worker_switches = SwitchesOf("qv-writer");
    }
  }
  EXPECT_TRUE(SamplesIn(dir_.path / "slow.flac").empty());
  EXPECT_GT(SwitchesOf("qv-writer"), worker_switches);  // the slow file's thread took over

  std::ofstream(release).put('\n');
  wait_for(dir_.path / "slow.flac", sent.size());
  EXPECT_EQ(SamplesIn(dir_.path / "slow.flac"), sent);
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  worker_switches = SwitchesOf("qv-writer");
  tick();
  wait_for(dir_.path / "slow.flac", sent.size());
  wait_for(dir_.path / "quick.flac", sent.size());
  EXPECT_EQ(SamplesIn(dir_.path / "slow.flac"), sent);
  EXPECT_EQ(SamplesIn(dir_.path / "quick.flac"), sent);
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  EXPECT_EQ(SwitchesOf("qv-writer"), worker_switches);  // both written by the ticker again

  for (auto* w : {&slow, &quick}) {
    auto closed = (*w)->CloseWithTimeout(0s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->FrameCount, static_cast<int64_t>(sent.size()));
    EXPECT_EQ(SamplesIn(closed->FilePath), sent);
    EXPECT_EQ((*w)->DroppedSamples(), 0);
  }
  EXPECT_TRUE(fatal_.Get().empty());
  ::unsetenv("QV_FAKE_FFMPEG_RELEASE");
}

// An ffmpeg that takes nothing holds up neither the thread that delivers the
// blocks nor, beyond its bound, the close: the queue stops growing at 30 s
// of audio, and what is left when the drain's 5 s are over is dropped and
// logged.
TEST_F(WriterTest, StuckFFmpegNeverBlocksDeliveryAndTheCloseIsBounded) {
  auto w = NewAudioWriter(Describe("s.flac", "mic1", 1), "flac", rim_, kLocalId, fatal_.Callback(),
                          Scripted("never_reads"));
  auto delivering = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) w->OnAudioData(Block(960));  // 40 s
  });
  ASSERT_EQ(delivering.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(log_.Count("s.flac: 30s of audio waiting for ffmpeg, dropping blocks until it catches up"), 1);
  EXPECT_GE(w->DroppedSamples(), 9 * 48000);

  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  auto closing = std::async(std::launch::async, [&] { return w->CloseWithTimeout(0s); });
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(5s);
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(closing.get());
  EXPECT_EQ(log_.Count("of audio not written within the 5s drain limit, dropped"), 1);
  EXPECT_GE(w->DroppedSamples(), 39 * 48000);
  EXPECT_TRUE(log_.Contains("of audio in all was not written"));
}

TEST_F(WriterTest, CloseThatHadToKillFFmpegIsLoggedAndRecordsTheRealSize) {
  auto w = NewAudioWriter(Describe("k.flac", "mic1"), "flac", rim_, kLocalId, nullptr, Scripted("ignores_eof"));
  for (int i = 0; i < 3; ++i) w->OnAudioData(Block(960));
  auto closing = std::async(std::launch::async, [&] { return w->CloseWithTimeout(5s); });
  const fs::path out = dir_.path / "k.flac";
  for (int i = 0; i < 1000 && !(fs::exists(out) && fs::file_size(out) == 3 * 960 * 4); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(5s);
  auto closed = closing.get();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(log_.Contains("[AudioWriter] Closing encoder with timeout 5s: k.flac"));
  EXPECT_TRUE(log_.Contains(
      "[AudioWriter] Encoder close error: ffmpeg did not exit within 5s and was killed: k.flac may be incomplete"));
  EXPECT_EQ(closed->FileSize, 3 * 960 * 4);
  EXPECT_EQ(FileIn(*rim_, "k.flac")->file_size, 3 * 960 * 4);
  EXPECT_FALSE(FileIn(*rim_, "k.flac")->recording_in_progress);
}

// ---------------------------------------------------------------------------

std::string NameOf(const std::shared_ptr<multi_record::DeviceDataSubscriber>& s) {
  auto w = std::dynamic_pointer_cast<AudioWriter>(s);
  return w ? w->Info().FileName : "<none>";
}

TEST_F(WriterTest, MultiWriterNamesFilesByOffsetKindAndDevice) {
  auto mw = NewMultiWriter(Scripted("never_reads"));
  EXPECT_EQ(mw->AddDevice({.DeviceID = "x", .Name = "X"}), nullptr);
  EXPECT_TRUE(log_.Contains("[MultiWriter] AddDevice called but writer not started"));
  EXPECT_EQ(mw->Stop().error().Message(), "no active recording");
  EXPECT_EQ(mw->Start("", "opus", rim_).error().Message(), "sessionPath is required");
  ASSERT_TRUE(mw->Start(dir_.path.string(), "opus", rim_));
  EXPECT_EQ(mw->Start(dir_.path.string(), "opus", rim_).error().Message(), "recording already active");
  EXPECT_TRUE(log_.Contains("[MultiWriter] Started: sessionPath=" + dir_.path.string() + ", codec=opus, with RIM"));

  const DeviceInfo speakers{.DeviceID = "s1", .Name = "Speakers (Realtek(R) Audio)", .IsLoopback = true,
                            .Channels = 2, .SampleRate = 48000};
  const DeviceInfo usb{.DeviceID = "u1", .Name = "USB Audio Device", .Channels = 1, .SampleRate = 44100};
  clock_->Advance(12ms);
  auto s = mw->AddDevice(speakers);
  clock_->Advance(3488ms);
  auto u = mw->AddDevice(usb);
  auto m = mw->AddDevice({.DeviceID = "merged", .Name = "merged", .Channels = 2, .SampleRate = 48000});
  EXPECT_EQ(NameOf(s), "00-00-00-012_monitor_Speakers_Realtek_R_Audio.ogg");
  EXPECT_EQ(NameOf(u), "00-00-03-500_mic_USB_Audio_Device.ogg");
  EXPECT_EQ(NameOf(m), "merged.ogg");
  EXPECT_EQ(mw->AddDevice(usb), u);  // the same writer, no new file
  EXPECT_EQ(log_.Count("[MultiWriter] Created AudioWriter for device: USB Audio Device (u1), codec=opus"), 1);
  auto uw = std::dynamic_pointer_cast<AudioWriter>(u);
  EXPECT_EQ(uw->Info().Channels, 1);
  EXPECT_EQ(uw->Info().SampleRate, 44100);
  EXPECT_EQ(uw->Info().FilePath, (dir_.path / "00-00-03-500_mic_USB_Audio_Device.ogg").string());

  ASSERT_TRUE(mw->Stop());
  EXPECT_TRUE(log_.Contains("[MultiWriter] Stopping, closing 3 AudioWriters..."));
  EXPECT_TRUE(log_.Contains("[MultiWriter] Stopped"));
  EXPECT_TRUE(rim_->GetSnapshot().files.empty());  // no block, no file
  ASSERT_TRUE(mw->Start(dir_.path.string(), "aac", nullptr));  // a new set
  EXPECT_TRUE(log_.Contains("codec=aac, without RIM"));
  EXPECT_EQ(NameOf(mw->AddDevice({.DeviceID = "merged", .Channels = 2, .SampleRate = 48000})), "merged.m4a");
}

TEST_F(WriterTest, MultiWriterKeepsNamesUniqueAndInsideTheSessionFolder) {
  auto mw = NewMultiWriter(Scripted("never_reads"));
  ASSERT_TRUE(mw->Start(dir_.path.string(), "flac", rim_));
  std::ofstream(dir_.path / "00-00-00-000_mic_Twin.flac") << "from before";  // never overwritten
  const std::vector<DeviceInfo> devices = {
      {.DeviceID = "t1", .Name = "Twin", .Channels = 1, .SampleRate = 48000},
      {.DeviceID = "t2", .Name = "Twin", .Channels = 1, .SampleRate = 48000},
      {.DeviceID = "t3", .Name = "Twin!", .Channels = 1, .SampleRate = 48000},
      {.DeviceID = "p1", .Name = "../../etc/passwd", .Channels = 1, .SampleRate = 48000},
      {.DeviceID = "p2", .Name = "..", .Channels = 1, .SampleRate = 48000},
      {.DeviceID = "p3", .Name = "/", .IsLoopback = true, .Channels = 1, .SampleRate = 48000},
  };
  std::vector<std::string> names;
  for (const auto& d : devices) {
    auto w = std::dynamic_pointer_cast<AudioWriter>(mw->AddDevice(d));
    ASSERT_TRUE(w) << d.Name;
    names.push_back(w->Info().FileName);
    EXPECT_EQ(fs::path(w->Info().FilePath).parent_path(), dir_.path) << d.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"00-00-00-000_mic_Twin_2.flac", "00-00-00-000_mic_Twin_3.flac",
                                             "00-00-00-000_mic_Twin_4.flac", "00-00-00-000_mic_etc_passwd.flac",
                                             "00-00-00-000_mic_device.flac", "00-00-00-000_monitor_device.flac"}));
  ASSERT_TRUE(mw->Stop());
}

TEST_F(WriterTest, RemovedDeviceIsClosedInTheBackgroundAndGetsANewFileOnReturn) {
  auto mw = NewMultiWriter(Scripted("copies_input"));
  ASSERT_TRUE(mw->Start(dir_.path.string(), "flac", rim_));
  const DeviceInfo mic{.DeviceID = "m1", .Name = "Mic", .Channels = 1, .SampleRate = 48000};
  auto first = mw->AddDevice(mic);
  first->OnAudioData(Block(480));
  mw->RemoveDevice("m1");
  mw->RemoveDevice("m1");  // gone already: nothing
  EXPECT_EQ(log_.Count("[MultiWriter] Device removed: m1 (closing in background with 5s timeout)"), 1);
  clock_->Advance(2s);
  auto second = mw->AddDevice(mic);
  EXPECT_NE(second, first);
  EXPECT_EQ(NameOf(second), "00-00-02-000_mic_Mic.flac");
  second->OnAudioData(Block(480));
  ASSERT_TRUE(log_.WaitFor("[AudioWriter] Closing encoder with timeout 5s: 00-00-00-000_mic_Mic.flac"));
  ASSERT_TRUE(log_.WaitFor("[AudioWriter] Closed: 00-00-00-000_mic_Mic.flac"));
  // Ended closes are joined at the next removal: a device that keeps coming
  // and going leaves one thread at most, its latest close.
  const DeviceInfo flaky{.DeviceID = "f1", .Name = "Flaky", .Channels = 1, .SampleRate = 48000};
  for (int i = 0; i < 1000; ++i) {
    mw->AddDevice(flaky);
    mw->RemoveDevice("f1");
    if (mw->BackgroundCloseThreads() == 1) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mw->BackgroundCloseThreads(), 1u);
  ASSERT_TRUE(mw->Stop());
  EXPECT_EQ(rim_->GetSnapshot().files.size(), 2u);
  for (const auto& f : rim_->GetSnapshot().files) EXPECT_FALSE(f.recording_in_progress) << f.info->filename;
}

// A file is registered with the moment its first block lies at on the
// session timeline (the block's Position at its rate, the file's when it
// states none), not with the moment its device joined: a device whose first
// audio reached the writer late is still placed where that audio was
// captured. Names give the joining time, counted from the same origin as
// the registered moments (the writer set's Start until a timeline origin is
// set), so a name and its record agree.
TEST_F(WriterTest, MultiWriterRegistersEachFileWhereItsFirstBlockLies) {
  auto mw = NewMultiWriter(Scripted("copies_input"));
  const int64_t startMs = clock_->NowUnixMilli();
  ASSERT_TRUE(mw->Start(dir_.path.string(), "flac", rim_));
  clock_->Advance(3s);
  auto before = mw->AddDevice({.DeviceID = "b1", .Name = "Before", .Channels = 1, .SampleRate = 48000});
  const WallTime origin = clock_->Now() - 3007ms;  // the capture's start, just before the writers'
  mw->SetTimelineOrigin(origin);
  auto usb = mw->AddDevice({.DeviceID = "u1", .Name = "USB", .Channels = 1, .SampleRate = 44100});
  auto desk = mw->AddDevice({.DeviceID = "d1", .Name = "Desk", .IsLoopback = true, .Channels = 2, .SampleRate = 48000});
  auto block = [](int64_t pos, int rate, size_t samples) {
    return AudioData{"dev", pos, multi_record::MakeSampleBlock(std::vector<float>(samples, 0.25f)), rate};
  };
  before->OnAudioData(block(48000, 0, 480));
  usb->OnAudioData(block(110250, 44100, 441));  // 2.5 s
  usb->OnAudioData(block(0, 44100, 441));       // only the first block places the file
  desk->OnAudioData(block(59232, 0, 960));       // 1.234 s at the file's rate
  ASSERT_TRUE(mw->Stop());
  const int64_t originMs = std::chrono::duration_cast<std::chrono::milliseconds>(origin.time_since_epoch()).count();
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"00-00-03-000_mic_Before.flac", startMs + 1000},
      {"00-00-03-007_mic_USB.flac", originMs + 2500},
      {"00-00-03-007_monitor_Desk.flac", originMs + 1234}};
  for (const auto& [name, ms] : expected) {
    const auto f = FileIn(*rim_, name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->info->on_device_start_time_ms, ms) << name;
  }
}


// The files of a set share one ticker: a single thread, there only while a
// file is open, sends every file's waiting blocks and keeps every file's
// size in the record.
TEST_F(WriterTest, WritersOfASetShareOneTickerForBatchesAndSizes) {
  auto mw = NewMultiWriter(Scripted("copies_input"));
  ASSERT_TRUE(mw->Start(dir_.path.string(), "flac", rim_));
  EXPECT_EQ(ThreadsNamed("qv-write-size"), 0);
  std::vector<std::shared_ptr<AudioWriter>> writers;
  for (const std::string id : {"a", "b", "c"}) {
    writers.push_back(std::dynamic_pointer_cast<AudioWriter>(
        mw->AddDevice({.DeviceID = id, .Name = "Mic " + id, .Channels = 1, .SampleRate = 48000})));
    ASSERT_TRUE(writers.back());
  }
  // The thread names itself once it runs.
  for (int i = 0; i < 1000 && ThreadsNamed("qv-write-size") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ThreadsNamed("qv-write-size"), 1);

  // 40, 60 and 80 ms, less than a batch: out on the tick after they have
  // waited.
  for (size_t i = 0; i < writers.size(); ++i) writers[i]->OnAudioData(Block(2880 * (i + 1) / 3 + 960));
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(AudioWriter::kBatchWait);
  auto size_of = [&](const std::shared_ptr<AudioWriter>& w) {
    std::error_code ec;
    const auto n = fs::file_size(w->Info().FilePath, ec);
    return ec ? int64_t{-1} : static_cast<int64_t>(n);
  };
  for (size_t i = 0; i < writers.size(); ++i) {
    const int64_t want = static_cast<int64_t>((2880 * (i + 1) / 3 + 960) * sizeof(float));
    for (int k = 0; k < 2000 && size_of(writers[i]) != want; ++k) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(size_of(writers[i]), want) << writers[i]->Info().FileName;
  }
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  clock_->Advance(100ms);  // the next tick registers each file and stores its size
  ASSERT_TRUE(WaitUntilOtherThreadsBlock());
  for (const auto& w : writers) {
    const auto f = FileIn(*rim_, w->Info().FileName);
    ASSERT_TRUE(f) << w->Info().FileName;
    EXPECT_EQ(f->file_size, size_of(w)) << w->Info().FileName;
    EXPECT_TRUE(f->recording_in_progress);
  }

  mw->RemoveDevice("a");
  ASSERT_TRUE(log_.WaitFor("[AudioWriter] Closed: " + writers[0]->Info().FileName));
  EXPECT_EQ(ThreadsNamed("qv-write-size"), 1);  // the others still tick
  ASSERT_TRUE(mw->Stop());
  EXPECT_EQ(ThreadsNamed("qv-write-size"), 0);  // no open file, no ticks
}

}  // namespace
}  // namespace qv::recorder::writer
