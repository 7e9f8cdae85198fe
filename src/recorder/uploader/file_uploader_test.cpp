/*
 * Tests the uploader against a recording test server on the real clock, against scripted streams
 * on a fake clock, and, without a stream, the limits of its settings. In the scripted tests the
 * upload runs on a std::async thread while the test plays both server and clock: it waits for a
 * known state, confirms bytes or moves time, and then looks at the messages, the log and the
 * record. Time should be moved once the uploader's threads are parked, or a limit would be
 * measured from the wrong moment. The future of std::async blocks in its destructor, so an upload
 * has to be finished or stopped before its future goes away.
 */
#include "recorder/uploader/file_uploader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <future>

#include "grpc/connection_manager.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/uploader/errors.h"
#include "recorder/uploader/upload_test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/fake_writer/fake_writer.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::uploader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::FakeClock;
using qv::testing::FakeWriter;
using qv::testing::PatternBytes;
using qv::tools::recording_server::RecordingServer;
using qv::tools::recording_server::UploadScript;
using qv_recorder::UploadStreamProto;

// The data the stream carried, checking that each message starts where the
// one before ended and holds at most `max_chunk` bytes.
std::string SentInOrder(const test::FakeStream& stream, size_t max_chunk = SIZE_MAX) {
  std::string sent;
  for (const auto& m : stream.Sent()) {
    if (!m.has_data()) continue;
    // Each position must equal the bytes collected so far, so a gap, a repeat or a swapped chunk
    // fails here. This fits uploads that begin at 0, not resumed ones.
    EXPECT_EQ(m.position(), static_cast<int64_t>(sent.size()));
    EXPECT_LE(m.data().size(), max_chunk);
    sent += m.data();
  }
  return sent;
}
using test::Eventually;
using test::FakeUploadClient;
using test::PumpUntil;

// The record on the device goes by the local id, which is also sent as the start time; files on
// the test server are looked up by kServerId.
constexpr int64_t kLocalId = 1767268800000;
constexpr int64_t kServerId = 1001;

info::UploaderFileInfo Describe(const std::string& name, const std::string& type = "audio") {
  return info::UploaderFileInfo{name, type, kLocalId, "single_source", "Mic"};
}

qv_recorder::UploadStreamParamsProto Params(const std::string& name) {
  qv_recorder::UploadStreamParamsProto params;
  params.set_recording_id(kServerId);
  params.set_filename(name);
  params.set_file_type(qv_recorder::AUDIO);
  params.set_on_device_start_time_ms(kLocalId);
  params.set_device_name("Mic");
  return params;
}

// The result points into the record passed in, so that record must outlive it. Passing a temporary
// snapshot works just within one full expression.
const info::RecordingFileInfo* Entry(const info::RecordingInfo& record, const std::string& name) {
  for (const auto& f : record.files) {
    if (f.info && f.info->filename == name) return &f;
  }
  return nullptr;
}

class FileUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is installed before the record manager and removed after its Stop, so lines
    // logged in between are caught.
    log_ = std::make_unique<qv::testing::LogCapture>();
    rim_ = info::NewRecordingInfoManager(kLocalId, dir_.path(), {});
  }
  void TearDown() override {
    rim_->Stop();
    log_.reset();
  }

  FakeWriter Writer(const std::string& name) { return FakeWriter(rim_, dir_.path(), Describe(name)); }

  std::shared_ptr<FileUploader> Make(std::shared_ptr<grpc::GrpcUploadClient> client, const std::string& name,
                                     std::shared_ptr<Clock> clock = SystemClock(), int64_t chunk = 131072,
                                     int64_t window = 1048576, bool with_record = true) {
    return NewFileUploader(dir_.path() / name, std::move(client), chunk, Params(name),
                           with_record ? rim_ : nullptr, window, std::move(clock));
  }

  // The lambda holds its own reference, so the uploader lives until StartUpload returns, even when
  // the caller passes a temporary.
  static std::future<Status> Run(const std::shared_ptr<FileUploader>& up) {
    return std::async(std::launch::async, [up] { return up->StartUpload(0); });
  }
  // A zero wait asks without blocking, as a predicate must while the test thread is the one moving
  // the clock.
  static bool Ready(const std::future<Status>& f) { return f.wait_for(0s) == std::future_status::ready; }

  test::TempDir dir_;
  std::unique_ptr<qv::testing::LogCapture> log_;
  std::shared_ptr<info::RecordingInfoManager> rim_;
};

// Stops an uploader when a test ends early, so that its future can be
// destroyed.
struct StopAtExit {
  std::shared_ptr<FileUploader> up;
  // Declare this after the future: locals are destroyed in reverse order, so the stop then comes
  // before the future's destructor blocks on the upload.
  ~StopAtExit() { up->Stop(); }
};

// Against the recording test server, on the real clock.
class FileUploaderServerTest : public FileUploaderTest {
 protected:
  void SetUp() override {
    FileUploaderTest::SetUp();
    ASSERT_TRUE(server_.Start());
    manager_ = std::make_shared<grpc::GrpcConnectionManager>(
        grpc::GrpcConfig{.GrpcURL = "http://" + server_.Address(), .AuthKey = std::string("key")});
  }
  void TearDown() override {
    (void)manager_->Close();
    server_.Stop();
    FileUploaderTest::TearDown();
  }

  // Data messages of every upload call, in order.
  std::vector<UploadStreamProto> Messages(size_t call) const {
    std::vector<UploadStreamProto> out;
    const auto calls = server_.Calls("upload");
    // A call that was not made gives an empty list, so a size check fails instead of an index
    // running past the end.
    if (call >= calls.size()) return out;
    // The initial message is included at index 0, so the first data message is at 1 and the marker
    // of a finished upload at the back.
    for (size_t i = 0; i < calls[call].requests.size(); ++i) out.push_back(calls[call].Request<UploadStreamProto>(i));
    return out;
  }

  RecordingServer server_;
  std::shared_ptr<grpc::GrpcConnectionManager> manager_;
};

TEST_F(FileUploaderServerTest, FileCompleteOnServerGetsOnlyTheMarker) {
  // The server's 4 bytes differ from the 3 on disk. Its completed flag alone decides, so two
  // messages go out and no data.
  server_.PutFile(kServerId, "a.ogg", "held", true);
  FakeWriter writer = Writer("a.ogg");
  writer.Register();
  writer.Append("abc");
  writer.Close(480);

  ASSERT_TRUE(Make(manager_, "a.ogg")->StartUpload(0));
  const auto messages = Messages(0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].has_initial());
  EXPECT_TRUE(messages[1].complete());
  EXPECT_EQ(messages[1].frame_count(), 480);
  EXPECT_FALSE(messages[1].has_data());
  EXPECT_EQ(Entry(rim_->GetSnapshot(), "a.ogg")->upload_status, "completed");
  EXPECT_EQ(log_->Count("[FileUploader] File a.ogg already completed on server"), 1);
}

TEST_F(FileUploaderServerTest, ContinuesFromTheServersPosition) {
  const std::string content = PatternBytes(600000, 1);
  // Once from nothing and once with 500000 of the 600000 bytes held. The 100000 left fit one
  // 131072-byte chunk, so the resumed call has exactly the minimum checked below: initial, one
  // data message, marker.
  for (int64_t held : {int64_t{0}, int64_t{500000}}) {
    SCOPED_TRACE(held);
    const std::string name = fmt::format("f{}.ogg", held);
    FakeWriter writer = Writer(name);
    writer.Register();
    writer.Append(content);
    writer.Close(100);
    if (held > 0) server_.PutFile(kServerId, name, content.substr(0, held), false);
    server_.ClearCalls();

    ASSERT_TRUE(Make(manager_, name)->StartUpload(0));
    EXPECT_EQ(server_.File(kServerId, name)->data, content);
    EXPECT_TRUE(server_.File(kServerId, name)->complete);
    const auto messages = Messages(0);
    ASSERT_GE(messages.size(), 3u);
    // The first data message must start at the server's offset, which shows that StartUpload's
    // argument of 0 does not decide it.
    EXPECT_EQ(messages[1].position(), held);
    EXPECT_GT(messages[1].send_timestamp_ms(), 0);
    EXPECT_TRUE(messages.back().complete());
    EXPECT_EQ(log_->Count(fmt::format("[FileUploader] Resuming {} from position: {}", name, held)), held > 0 ? 1 : 0);
    const info::RecordingInfo record = rim_->GetSnapshot();
    const auto* entry = Entry(record, name);
    EXPECT_EQ(entry->upload_status, "completed");
    // Progress is an offset in the file, not the amount sent by this attempt, so it is 600000 in
    // both rounds.
    EXPECT_EQ(entry->bytes_uploaded, 600000);
  }
}

TEST_F(FileUploaderServerTest, CompleteMarkerCarriesTheRecordsFrameCount) {
  struct Case {
    const char* name;
    bool in_record;
    int64_t frames;
    std::optional<int32_t> sent;
  };
  const Case cases[] = {
      {"zero.ogg", true, 0, 0},
      {"some.ogg", true, 123456, 123456},
      {"absent.ogg", false, 0, std::nullopt},
      {"huge.ogg", true, int64_t{5} << 32, std::nullopt},  // does not fit the field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_record) {
      FakeWriter writer = Writer(c.name);
      writer.Register();
      writer.Append("data");
      writer.Close(c.frames);
    } else {
      // Written without the fake writer, so the record has no entry to take a count from.
      std::ofstream(dir_.path() / c.name) << "data";
    }
    ASSERT_TRUE(Make(manager_, c.name)->StartUpload(0));
    // Compares optionals: a count of 0 must arrive as a set 0, while an unlisted file and a count
    // too large for the field must arrive as no value.
    EXPECT_EQ(server_.File(kServerId, c.name)->frame_count, c.sent);
  }
}

TEST_F(FileUploaderServerTest, RegressionAndResetThresholds) {
  struct Case {
    const char* name;
    int64_t chunk;
    int chunks;
    UploadScript script;
    const char* error;  // empty: the upload completes
  };
  UploadScript reset_ignored;
  reset_ignored.reset_after = 102399;  // the reset comes when 102,400 are confirmed
  UploadScript reset_fails;
  reset_fails.reset_after = 102400;  // ... when 102,401 are confirmed
  UploadScript rollback_ignored;
  rollback_ignored.regression = UploadScript::Regression{204800, 153600};  // 153,600 -> 51,200
  UploadScript rollback_fails;
  rollback_fails.regression = UploadScript::Regression{204800, 153601};  // 153,600 -> 51,199
  // Chunk sizes put the confirmed position right at the limit. A reset from 102400 is tolerated
  // and one from 102401 is not; a rollback from 153600 loses 102400 bytes in the tolerated case
  // and 102401 in the failing one.
  const Case cases[] = {
      {"reset_ignored.ogg", 102400, 4, reset_ignored, ""},
      {"reset_fails.ogg", 102401, 4, reset_fails, "Upload error: server reset position from 102401 to 0"},
      {"rollback_ignored.ogg", 51200, 6, rollback_ignored, ""},
      {"rollback_fails.ogg", 51200, 6, rollback_fails, "Upload error: position rollback: 153600 -> 51199"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetUploadScript(c.name, c.script);
    const std::string content = PatternBytes(static_cast<size_t>(c.chunk * c.chunks), 2);
    std::ofstream(dir_.path() / c.name, std::ios::binary) << content;
    auto up = Make(manager_, c.name, SystemClock(), c.chunk);
    auto result = Run(up);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(result.get());
      // A tolerated step back must not disturb the data: the server ends up with the whole
      // content.
      EXPECT_EQ(server_.File(kServerId, c.name)->data, content);
    } else {
      EXPECT_TRUE(log_->WaitFor(c.error));
      // These errors are retried rather than fatal, so the upload would go on; the test ends it
      // and expects the cancellation error as the result.
      up->Stop();
      const Status st = result.get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrUploadCancelled()));
    }
  }
}

TEST_F(FileUploaderServerTest, ConfirmationBeyondTheBytesSentFailsTheAttempt) {
  UploadScript script;
  script.beyond = 10;
  server_.SetUploadScript(script);
  // The 5000 bytes fit one chunk, so the confirmation of 5000 + 10 = 5010 meets a sent position of
  // 5000.
  std::ofstream(dir_.path() / "b.ogg", std::ios::binary) << PatternBytes(5000, 3);
  auto up = Make(manager_, "b.ogg");
  auto result = Run(up);
  EXPECT_TRUE(log_->WaitFor("Upload error: server confirmed position 5010 beyond the 5000 bytes sent"));
  up->Stop();
  EXPECT_FALSE(result.get());
}

TEST_F(FileUploaderServerTest, RefusalWithAFatalTextEndsTheUpload) {
  UploadScript script;
  script.refuse = std::make_pair(::grpc::StatusCode::NOT_FOUND, std::string("Recording Not Found: 1001"));
  server_.SetUploadScript(script);
  std::ofstream(dir_.path() / "c.ogg") << "x";
  const Status st = Make(manager_, "c.ogg")->StartUpload(0);
  ASSERT_FALSE(st);
  // The prefixes show the path of the error: UploadOnce names the step that failed, and
  // StartUpload puts "fatal error" in front because it will not retry.
  EXPECT_EQ(st.error().Message(),
            "fatal error: failed to receive initial position: rpc error: code = NotFound desc = Recording Not Found: "
            "1001");
  // A single call proves that no second attempt followed.
  EXPECT_EQ(server_.CallCount("upload"), 1u);
  EXPECT_EQ(log_->Count("(not retrying)"), 1);
}

TEST_F(FileUploaderServerTest, StopCancelsTheOpenStreamAtOnce) {
  // The file never appears: the attempt waits for it with its stream open.
  auto up = Make(manager_, "missing.ogg");
  auto result = Run(up);
  // The log line makes sure that the first answer has been handled, so Stop lands in the wait for
  // the file and not in an earlier step.
  ASSERT_TRUE(Eventually([&] { return server_.OpenUploads() == 1 && log_->Count("Server confirmed position") == 1; }));
  const auto stopped_at = std::chrono::steady_clock::now();
  up->Stop();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // Left alone, the wait for the file would last up to 30 s, so an end within 2 s can be credited
  // to Stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUploadCancelled()));
  EXPECT_TRUE(Eventually([&] { return server_.OpenUploads() == 0; }));
}

// Interval rules, on the fake clock against a scripted stream.
class FileUploaderClockTest : public FileUploaderTest {
 protected:
  // Time stands still until a test advances it; threads that wait on this clock stay parked until
  // then.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(FileUploaderClockTest, FullWindowHoldsTheReaderUntilConfirmationsRelease) {
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  const std::string content = PatternBytes(10000, 4);
  std::ofstream(dir_.path() / "w.ogg", std::ios::binary) << content;
  auto up = Make(client, "w.ogg", clock_, 1024, 4096);
  auto result = Run(up);
  // A window of 4096 bytes takes four 1024-byte chunks, and with nothing confirmed the sending
  // stops there.
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 4096; }));
  for (int i = 0; i < 5; ++i) {  // 10 ms passes, nothing more is read
    // Two waiters are the paused reader and the progress monitor. Waiting for both before each
    // step makes sure that the reader has really looked at the window again.
    ASSERT_TRUE(clock_->BlockUntilWaiters(2));
    clock_->Advance(10ms);
  }
  EXPECT_EQ(client->Stream(0)->DataEnd(), 4096);
  EXPECT_EQ(up->GetPendingBytes(), 10000 - 4096);

  auto stream = client->Stream(0);
  // Confirming 2048 bytes frees just that much room: 4096 + 2048 = 6144.
  stream->Confirm(2048);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 6144; }, 10ms));
  // Now the window is empty and the remaining 10000 - 6144 = 3856 bytes fit into it at once.
  stream->Confirm(6144);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 10000; }, 10ms));
  stream->Confirm(10000);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  const auto sent = stream->Sent();
  int64_t next = 0;
  for (const auto& m : sent) {
    if (!m.has_data()) continue;
    EXPECT_EQ(m.position(), next);
    EXPECT_LE(m.data().size(), 1024u);
    next += static_cast<int64_t>(m.data().size());
  }
  EXPECT_TRUE(sent.back().complete());
}

TEST_F(FileUploaderClockTest, ConfirmationEndsTheFullWindowPauseAtOnce) {
  // The clock never moves: only confirmations let the reader go on, each as
  // soon as it arrives.
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  const std::string content = PatternBytes(10000, 5);
  std::ofstream(dir_.path() / "c.ogg", std::ios::binary) << content;
  auto up = Make(client, "c.ogg", clock_, 1024, 4096);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 4096; }));
  auto stream = client->Stream(0);
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));  // the reader's pause and the progress monitor
  // Each confirmation is followed by a refill of the same size: 4096 + 1024 = 5120, then 5120 +
  // 4096 = 9216, and at last the remaining 784 bytes.
  stream->Confirm(1024);
  ASSERT_TRUE(Eventually([&] { return stream->DataEnd() == 5120; }));
  stream->Confirm(5120);
  ASSERT_TRUE(Eventually([&] { return stream->DataEnd() == 9216; }));
  stream->Confirm(9216);
  ASSERT_TRUE(Eventually([&] { return stream->DataEnd() == 10000; }));
  stream->Confirm(10000);
  // Time moves from here on, after all the data has been sent, to let the end of the attempt run
  // through.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());

  std::string sent;
  for (const auto& m : stream->Sent()) {
    if (m.has_data()) sent += m.data();
  }
  EXPECT_EQ(sent, content);
}

TEST_F(FileUploaderClockTest, PauseHoldsBackTheChunkThatAConfirmationMadeRoomFor) {
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  std::ofstream(dir_.path() / "p.ogg", std::ios::binary) << PatternBytes(10000, 6);
  auto up = Make(client, "p.ogg", clock_, 1024, 4096);
  auto result = Run(up);
  StopAtExit stop{up};
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 4096; }));
  auto stream = client->Stream(0);
  // The pause is set while the window is full, so the confirmation that follows takes away the
  // other reason to wait and leaves the pause as the one thing holding back the next chunk.
  up->Pause();
  stream->Confirm(4096);
  ASSERT_TRUE(Eventually([&] { return up->GetProgress() == 4096; }));
  // GetProgress shows that the confirmation was applied; waiting for the threads to block shows
  // that they have reacted to it. Without this an unchanged DataEnd could just mean that the test
  // looked too early.
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  EXPECT_EQ(stream->DataEnd(), 4096);
  up->Resume();
  // The whole window is free, so 4096 + 4096 = 8192 is reached without moving the clock.
  ASSERT_TRUE(Eventually([&] { return stream->DataEnd() == 8192; }));
  stream->Confirm(8192);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 10000; }, 10ms));
  stream->Confirm(10000);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
}

TEST_F(FileUploaderClockTest, ReadThatFindsLessThanMeasuredWaitsForTheNextMeasurement) {
  // The file loses its tail between a size poll and the read: the send
  // worker does not spin on empty reads, and goes on from the same offset
  // once the next poll sees the file grow again.
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  const fs::path path = dir_.path() / "t.ogg";
  const std::string content = PatternBytes(10000, 7);
  std::ofstream(path, std::ios::binary) << content;
  auto up = Make(client, "t.ogg", clock_, 1024, 4096);
  auto result = Run(up);
  StopAtExit stop{up};
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 4096; }));
  auto stream = client->Stream(0);
  // Cuts the file to exactly what has been sent. The earlier measurement still promises 10000
  // bytes, so the next read at offset 4096 meets the end of the file.
  fs::resize_file(path, 4096);
  stream->Confirm(4096);
  ASSERT_TRUE(Eventually([&] { return up->GetProgress() == 4096; }));
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  EXPECT_EQ(stream->DataEnd(), 4096);

  const std::string tail = PatternBytes(1904, 8);
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  // 4096 + 1904 = 6000, the size that the next poll measures after the append.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 6000; }, 10ms));
  stream->Confirm(6000);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  // The new tail differs from the bytes cut off, so this also proves that nothing from the old
  // tail was sent.
  EXPECT_EQ(SentInOrder(*stream), content.substr(0, 4096) + tail);
}

TEST_F(FileUploaderClockTest, LastConfirmationEndsTheDrainAtOnce) {
  // The clock never moves: the drain's poll is cut short by the confirmation
  // that leaves nothing in flight.
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  std::ofstream(dir_.path() / "d.ogg", std::ios::binary) << PatternBytes(3000, 9);
  auto up = Make(client, "d.ogg", clock_, 1024);
  auto result = Run(up);
  StopAtExit stop{up};
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 3000; }));
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  // Leaves 3000 - 2048 = 952 bytes in flight, so the drain has to go on waiting.
  client->Stream(0)->Confirm(2048);
  ASSERT_TRUE(Eventually([&] { return up->GetProgress() == 2048; }));
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  EXPECT_FALSE(Ready(result));
  client->Stream(0)->Confirm(3000);
  // This waits in real time with the fake clock untouched, so the wake-up by the last confirmation
  // is what ends the drain.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(client->Stream(0)->Sent().back().complete());
}

TEST_F(FileUploaderClockTest, ShortChunksOfAGrowingFileLeaveLaterChunksAtTheChunkSize) {
  // The first chunk is short (all the file holds yet); its buffer is used
  // again for the full chunks that follow.
  auto client = std::make_shared<FakeUploadClient>();
  FakeWriter writer = Writer("g.ogg");
  writer.Register();
  writer.Append(PatternBytes(700, 1));
  auto up = Make(client, "g.ogg", clock_, 1024, 4096);
  auto result = Run(up);
  // Wait for the 700-byte chunk to go out by itself before more is appended; otherwise both parts
  // could end up in one read.
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 700; }));
  auto stream = client->Stream(0);
  writer.Append(PatternBytes(3000, 2));
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 3700; }));
  writer.Close(2);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());

  // Checks the chunk limit and the content together: a reused buffer with a wrong length would
  // give an oversized chunk, a cut one or stale bytes.
  EXPECT_EQ(SentInOrder(*stream, 1024), writer.Written());
}

TEST_F(FileUploaderClockTest, NoConfirmationFor31SecondsFailsTheAttemptAndCancelsItsStream) {
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  std::ofstream(dir_.path() / "n.ogg", std::ios::binary) << PatternBytes(3000, 5);
  auto up = Make(client, "n.ogg", clock_, 1024);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 3000; }));
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  // The monitor's tick at this jump merely starts its zero-speed count at 29 s.
  clock_->Advance(29s);  // one monitor tick; the rule needs more than 30 s
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  EXPECT_EQ(log_->Count("Upload error"), 0);
  // At 31 s the zero-speed count has reached 2 s of its 10, so the 30 s rule for missing
  // confirmations is the one that ends the attempt.
  clock_->Advance(2s);
  EXPECT_TRUE(log_->WaitFor("[FileUploader] Upload error: upload stalled: no confirmations for 30s (inFlight=3000)"));
  // The error is logged after UploadOnce has returned, and by then EndWorkers has cancelled the
  // stream.
  EXPECT_TRUE(client->Stream(0)->Cancelled());
  up->Stop();
  EXPECT_FALSE(result.get());
}

TEST_F(FileUploaderClockTest, FirstResponseThatNeverComesIsBoundedAndRetried) {
  auto client = std::make_shared<FakeUploadClient>();
  client->OnOpen([](test::FakeStream& s, size_t i) {
    // The first stream alone stays silent, so the retry can finish the upload.
    if (i == 0) s.WithholdFirst();
  });
  std::ofstream(dir_.path() / "r.ogg", std::ios::binary) << PatternBytes(3000, 9);
  auto up = Make(client, "r.ogg", clock_, 1024);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->Sent().size() == 1; }));
  // The time limit must be armed before the clock moves, or its 30 s would start too late.
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  // A stream the server has not answered does not count as an active upload.
  EXPECT_EQ(client->Active(), 0);
  clock_->Advance(29s);
  ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
  EXPECT_FALSE(client->Stream(0)->Cancelled());
  // The 30th second sets off the timer, which cancels the stream to release the blocked Recv.
  clock_->Advance(1s);
  EXPECT_TRUE(log_->WaitFor("[FileUploader] Upload error: failed to receive initial position: no response within 30s"));
  EXPECT_TRUE(client->Stream(0)->Cancelled());
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(client->Streams(), 2u);
  // Back to 0 after a successful second attempt, which shows that registering and unregistering
  // are paired.
  EXPECT_EQ(client->Active(), 0);
}

TEST_F(FileUploaderClockTest, ZeroSpeedForTenSecondsHalfClosesTheStream) {
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  std::ofstream(dir_.path() / "z.ogg", std::ios::binary) << PatternBytes(3000, 6);
  auto up = Make(client, "z.ogg", clock_, 1024);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 3000; }));
  // Steps of 1 s let the monitor tick at 10 s, where the count starts, and at 20 s, where it ends
  // the attempt. That is before the 30 s rule for missing confirmations can apply.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return log_->Count("Upload error: zero-speed timeout") == 1; }, 1s));
  EXPECT_EQ(log_->Count("[FileUploader] Zero-speed timeout: no progress for 10s"), 1);
  // The monitor half-closes the stream itself, before the attempt's cleanup cancels it.
  EXPECT_TRUE(client->Stream(0)->HalfClosed());
  EXPECT_EQ(log_->Count("no confirmations"), 0);
  up->Stop();
  EXPECT_FALSE(result.get());
}

TEST_F(FileUploaderClockTest, FileBehindTheServerWhileRecordedIsWaitedForNotRetried) {
  auto client = std::make_shared<FakeUploadClient>();
  client->SetFirstPosition(3000);  // the server holds more than the disk shows yet
  FakeWriter writer = Writer("g.ogg");
  writer.Register();
  writer.Append(PatternBytes(1000, 8));
  auto up = Make(client, "g.ogg", clock_);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1; }));
  // A failed attempt would be retried after 300 ms, so 2 s are long enough for a second stream or
  // an error line to show up.
  for (int i = 0; i < 20; ++i) {  // 2 s
    ASSERT_TRUE(qv::testing::WaitUntilOtherThreadsBlock());
    clock_->Advance(100ms);
  }
  EXPECT_EQ(client->Streams(), 1u);
  EXPECT_EQ(log_->Count("Upload error"), 0);
  writer.Append(PatternBytes(3000, 9));  // 4000 bytes: 1000 past the server's position
  // Offsets count from the start of the file, so the end is 4000 although 1000 bytes are sent.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return client->Stream(0)->DataEnd() == 4000; }));
  writer.Close(10);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(client->Streams(), 1u);
  const auto sent = client->Stream(0)->Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].position(), 3000);  // nothing the server holds is sent again
}

TEST_F(FileUploaderClockTest, EncoderStallCallsBackOnceThenCompletes) {
  auto client = std::make_shared<FakeUploadClient>();
  FakeWriter writer = Writer("s.ogg");
  writer.Register();
  writer.Append(PatternBytes(2000, 7));  // and never closes
  auto up = Make(client, "s.ogg", clock_);
  std::atomic<int> stalls{0};
  std::string stall_text;
  // Runs on the upload thread. stall_text is a plain string and is read after result.get(), which
  // orders the two accesses.
  up->SetOnFileStall([&](const std::string& name, const Error& err) {
    ++stalls;
    stall_text = name + ": " + err.Message();
  });
  auto result = Run(up);
  // 1 s steps carry the clock past the 30 s stall limit without a jump over the monitor's ticks.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }, 1s));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(stalls.load(), 1);
  EXPECT_EQ(stall_text, "s.ogg: file s.ogg stopped growing for 30s - encoder may have failed");
  // The writer was not closed, so the cleared flag comes from the handling of the stall; it is
  // what allows a file with a dead encoder to be completed.
  EXPECT_FALSE(Entry(rim_->GetSnapshot(), "s.ogg")->recording_in_progress);
  EXPECT_EQ(client->Stream(0)->DataEnd(), 2000);
}

TEST_F(FileUploaderClockTest, FileCreatedLateUploadsAndOneThatNeverAppearsIsFatal) {
  auto client = std::make_shared<FakeUploadClient>();
  auto late = Make(client, "late.ogg", clock_);
  // Creates the file after 10 s of fake time, well inside the 30 s for which an attempt waits.
  auto create = clock_->AfterFunc(10s, [&] { std::ofstream(dir_.path() / "late.ogg") << "hello"; });
  auto late_result = Run(late);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(late_result); }));
  EXPECT_TRUE(late_result.get());

  auto never = Make(client, "never.ogg", clock_);
  const Duration start = clock_->Monotonic();
  auto never_result = Run(never);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(never_result); }));
  const Status st = never_result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fatal error: file not found after 30s: " + (dir_.path() / "never.ogg").string());
  // The lower bound proves that the limit was waited out, the upper one that the error ended the
  // upload with no second wait.
  EXPECT_GE(clock_->Monotonic() - start, 30s);
  EXPECT_LT(clock_->Monotonic() - start, 31s);
}

TEST_F(FileUploaderClockTest, FailedFinalStatusFailsTheAttempt) {
  auto client = std::make_shared<FakeUploadClient>();
  client->OnOpen([](test::FakeStream& stream, size_t i) {
    // The first stream confirms all the data and fails in its final status, so this error is the
    // one reason for a retry.
    if (i == 0) stream.EndAfterHalfClose(Error("rpc error: code = Internal desc = disk full"));
    if (i == 1) {
      qv_recorder::UploadResponseProto done;
      // The retry finds the file complete on the server and sends no data again, just the marker.
      done.set_completed(true);
      stream.SetFirst(done);
    }
  });
  FakeWriter writer = Writer("f.ogg");
  writer.Register();
  writer.Append("0123456789");
  writer.Close(5);
  auto up = Make(client, "f.ogg", clock_);
  auto result = Run(up);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(client->Streams(), 2u);
  EXPECT_EQ(log_->Count("Upload error: recv error: rpc error: code = Internal desc = disk full"), 1);
  EXPECT_EQ(log_->Count("Upload complete for f.ogg"), 0);  // the first attempt did not count
  EXPECT_EQ(log_->Count("File f.ogg already completed on server"), 1);
}

TEST_F(FileUploaderClockTest, WaitForTheStreamsEndIsBounded) {
  auto client = std::make_shared<FakeUploadClient>();
  client->OnOpen([](test::FakeStream& stream, size_t i) {
    // The server confirms everything but does not end the stream after the half-close, so the time
    // limit is what gets the attempt out of its last wait.
    if (i == 0) stream.EndAfterHalfClose(std::nullopt, /*never=*/true);
    if (i == 1) {
      qv_recorder::UploadResponseProto done;
      done.set_completed(true);
      stream.SetFirst(done);
    }
  });
  std::ofstream(dir_.path() / "e.ogg") << "payload";
  auto up = Make(client, "e.ogg", clock_);
  auto result = Run(up);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }, 1s));
  EXPECT_TRUE(result.get());
  // The cancel is needed as well as the timeout: the receive worker sits in Recv and could not be
  // joined without it.
  EXPECT_TRUE(client->Stream(0)->Cancelled());
  EXPECT_EQ(log_->Count("server did not end the upload stream within 30s of the complete marker"), 1);
}

TEST_F(FileUploaderClockTest, ErrorReportsAreSpacedThreeSecondsApart) {
  struct Case {
    int failures;
    int reports;
  };
  // With retries 300 ms apart, 2 failures lie within the 3 s interval and give one report. 12
  // failures span about 3.3 s, so a second report falls due near the end.
  for (const Case c : {Case{2, 1}, Case{12, 2}}) {
    SCOPED_TRACE(c.failures);
    // A capture of its own for each case keeps the first round's lines out of the second round's
    // counts.
    qv::testing::LogCapture capture;
    auto client = std::make_shared<FakeUploadClient>();
    client->FailOpens(c.failures);
    const std::string name = fmt::format("r{}.ogg", c.failures);
    std::ofstream(dir_.path() / name) << "abc";
    auto result = Run(Make(client, name, clock_));
    ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(client->FailedOpens(), c.failures);
    EXPECT_EQ(capture.Count("[FileUploader] Upload error: failed to create upload stream: rpc error"), c.reports);
    EXPECT_EQ(capture.Count("[FileUploader] Retry pending: file size=0.00 MB, upload position=0.00 MB"), c.reports);
    const int restored = capture.IndexOf("[FileUploader] Connection restored for " + name);
    ASSERT_GE(restored, 0);
    // The restored line belongs to the attempt that succeeds after a reported failure and is
    // logged just before the success.
    EXPECT_LT(restored, capture.IndexOf("[FileUploader] Upload completed successfully for " + name));
  }
}

TEST_F(FileUploaderClockTest, StopDuringTheRetryWaitReturnsWithoutTheCancelledLine) {
  auto client = std::make_shared<FakeUploadClient>();
  // More failures than the test lives to see, so the upload stays in its retry loop until Stop.
  client->FailOpens(1000);
  auto up = Make(client, "x.ogg", clock_);
  auto result = Run(up);
  ASSERT_TRUE(log_->WaitFor("Upload error"));
  // With no stream opened there is no monitor, so the one waiter is the retry delay.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  up->Stop();
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUploadCancelled()));
  // The line is logged at the top of the loop, while a stop during the delay returns from the
  // sleep directly.
  EXPECT_EQ(log_->Count("Upload cancelled for x.ogg"), 0);

  auto stopped_first = Make(client, "y.ogg", clock_);
  // Stopped before its start, this uploader reaches the check at the top of the loop and does log
  // the line.
  stopped_first->Stop();
  EXPECT_FALSE(stopped_first->StartUpload(0));
  EXPECT_EQ(log_->Count("[FileUploader] Upload cancelled for y.ogg"), 1);
}

// A new stream of type S whose server has nothing of the file yet.
template <class S>
std::shared_ptr<S> StreamFromStart() {
  auto stream = std::make_shared<S>();
  qv_recorder::UploadResponseProto first;
  first.set_confirmed_position(0);
  stream->SetFirst(first);
  return stream;
}

// A stream whose data writes fail, as on a connection that has gone away.
class BrokenSendStream : public test::FakeStream {
 public:
  BrokenSendStream() : FakeStream(/*auto_confirm=*/true) {}
  Status Send(const UploadStreamProto& message) override {
    // The initial message still passes, so the attempt gets as far as starting its workers before
    // the first write fails.
    if (message.has_data()) return Fail("rpc error: code = Unavailable desc = transport is closing");
    return FakeStream::Send(message);
  }
};

class BrokenSendClient : public grpc::GrpcUploadClient {
 public:
  void RegisterActiveUploader() override {}
  void UnregisterActiveUploader() override {}
  Result<std::shared_ptr<grpc::UploadStream>> Upload() override {
    // Each retry gets another broken stream, so the upload cannot succeed and has to be stopped by
    // the test.
    return std::shared_ptr<grpc::UploadStream>(StreamFromStart<BrokenSendStream>());
  }
};

TEST_F(FileUploaderClockTest, FailedSendEndsTheAttemptWhileTheReaderWaitsForRoom) {
  // Small chunks and a wide window: the reader fills the send queue behind
  // the failed send worker and waits there. The attempt still fails at once,
  // without waiting for the progress monitor's zero-speed rule.
  std::ofstream(dir_.path() / "q.ogg", std::ios::binary) << PatternBytes(40 * 1024, 13);
  // 40 chunks of 1024 bytes stay far below the 1 MiB window, so the window is not what holds the
  // reader.
  auto up = Make(std::make_shared<BrokenSendClient>(), "q.ogg", clock_, 1024, 1 << 20);
  auto result = Run(up);
  // The fake clock is not advanced, so neither the zero-speed rule nor another time limit can
  // produce an error here; the 5 s are real time.
  EXPECT_TRUE(log_->WaitFor(
      "[FileUploader] Upload error: send error: rpc error: code = Unavailable desc = transport is closing", 1, 5s));
  up->Stop();
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUploadCancelled()));
}

// A stream whose data writes block until the call is cancelled, as on a
// connection that takes nothing more.
class StuckSendStream : public test::FakeStream {
 public:
  StuckSendStream() : FakeStream(/*auto_confirm=*/true) {}
  Status Send(const UploadStreamProto& message) override {
    if (message.has_data()) {
      std::unique_lock lock(mu_);
      writing_ = true;
      cv_.notify_all();
      // The wait releases mu_, so Cancel can take it from another thread. Cancel is the one way
      // out of this write.
      cv_.wait(lock, [&] { return cancelled_; });
      return Fail("rpc error: code = Canceled desc = context canceled");
    }
    return FakeStream::Send(message);
  }
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    }
    // Called after the inner block has released mu_, so the lock is not held while the base class
    // does its part.
    FakeStream::Cancel();
  }
  bool Writing() {
    std::lock_guard lock(mu_);
    return writing_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool cancelled_ = false;
};

class StuckSendClient : public grpc::GrpcUploadClient {
 public:
  void RegisterActiveUploader() override {}
  void UnregisterActiveUploader() override {}
  Result<std::shared_ptr<grpc::UploadStream>> Upload() override {
    auto opened = StreamFromStart<StuckSendStream>();
    // The upload thread stores the stream while the test thread polls for it, hence the lock on
    // both sides.
    std::lock_guard lock(mu_);
    stream_ = opened;
    return std::shared_ptr<grpc::UploadStream>(opened);
  }
  std::shared_ptr<StuckSendStream> Stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<StuckSendStream> stream_;
};

TEST_F(FileUploaderClockTest, StopEndsAnAttemptWhoseSendWorkerIsStuckInAWrite) {
  std::ofstream(dir_.path() / "k.ogg", std::ios::binary) << PatternBytes(5000, 14);
  auto client = std::make_shared<StuckSendClient>();
  auto up = Make(client, "k.ogg", clock_, 1024);
  auto result = Run(up);
  // The pointer is null until Upload has run. Waiting for Writing() makes sure that Stop meets a
  // write in progress and not a stream still being set up.
  ASSERT_TRUE(Eventually([&] { return client->Stream() && client->Stream()->Writing(); }));
  up->Stop();
  // Nothing advances the clock, so the return depends on Stop cancelling the stream; a stop of the
  // threads alone would leave the write blocked and its thread impossible to join.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUploadCancelled()));
  EXPECT_TRUE(client->Stream()->Cancelled());
}

TEST_F(FileUploaderClockTest, SizeIsMeasuredAgainOnceTheRecordSaysTheFileIsClosed) {
  auto client = std::make_shared<FakeUploadClient>(/*auto_confirm=*/false);
  FakeWriter writer = Writer("m.ogg");
  writer.Register();
  writer.Append(PatternBytes(1024, 8));
  // Window and chunk are both 1024, so the first chunk fills the window and the reader waits on it
  // with its size measurement already taken.
  auto up = Make(client, "m.ogg", clock_, 1024, 1024);
  auto result = Run(up);
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 1 && client->Stream(0)->DataEnd() == 1024; }));
  auto stream = client->Stream(0);
  // The window is full and the size was measured a moment ago; the writer's
  // last bytes and its close land before the next size poll is due.
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  writer.Append(PatternBytes(500, 9));
  writer.Close(3);
  stream->Confirm(1024);
  clock_->Advance(10ms);
  // An upload that ended early would also satisfy the predicate, so losing the last 500 bytes
  // shows up in the final check instead of as a pump that runs out.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return stream->DataEnd() == 1524 || Ready(result); }, 10ms));
  stream->Confirm(1524);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  // 1024 + 500 = 1524: the bytes written just before the close were measured and sent.
  EXPECT_EQ(stream->DataEnd(), 1524);
}

TEST_F(FileUploaderClockTest, ServerPositionBeyondTheFileOnDisk) {
  for (bool recording : {true, false}) {
    SCOPED_TRACE(recording);
    auto client = std::make_shared<FakeUploadClient>();
    // The server claims 5000 bytes while the disk has 1000. Whether the file is still being
    // recorded decides how that is taken.
    client->SetFirstPosition(5000);
    const std::string name = recording ? "rec.ogg" : "done.ogg";
    FakeWriter writer = Writer(name);
    writer.Register();
    writer.Append(PatternBytes(1000, 10));
    if (!recording) writer.Close(1);
    auto up = Make(client, name, clock_);
    auto result = Run(up);
    if (recording) {
      // Waited for while it is recorded (see
      // FileBehindTheServerWhileRecordedIsWaitedForNotRetried), not retried.
      ASSERT_TRUE(PumpUntil(*clock_, [&] { return log_->Count("Waiting for data") > 0; }));
      EXPECT_EQ(log_->Count("Upload error"), 0);
      up->Stop();
      EXPECT_FALSE(result.get());
      EXPECT_EQ(log_->Count("rec.ogg: server position > disk size"), 0);
    } else {
      ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
      EXPECT_TRUE(result.get());
      // A finished file cannot grow any more, so the server's 5000 is taken as its size and the
      // upload ends without sending data.
      EXPECT_EQ(log_->Count("[FileUploader] File done.ogg complete (corrected size): 5000 bytes"), 1);
      const info::RecordingInfo record = rim_->GetSnapshot();
    const auto* entry = Entry(record, name);
      EXPECT_EQ(entry->upload_status, "completed");
      EXPECT_EQ(entry->file_size, 1000);  // the size on disk, after the attempt
      EXPECT_EQ(entry->bytes_uploaded, 5000);
    }
  }
}

TEST_F(FileUploaderClockTest, NegativeFirstPositionIsRetriedWithoutOpeningTheFile) {
  auto client = std::make_shared<FakeUploadClient>();
  client->SetFirstPosition(-1);
  std::ofstream(dir_.path() / "neg.ogg") << "abc";
  auto up = Make(client, "neg.ogg", clock_);
  auto result = Run(up);
  EXPECT_TRUE(log_->WaitFor("[FileUploader] Upload error: server confirmed a negative position -1"));
  // The attempt is rejected before the file is opened, so no data message was sent.
  EXPECT_EQ(client->Stream(0)->DataEnd(), 0);
  // Changed between two attempts: the clock has not moved, so the retry delay is still running and
  // the next stream gets the new position.
  client->SetFirstPosition(0);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  // The number of streams before the good one is not fixed, so the last is looked up by count; it
  // carries all 3 bytes.
  EXPECT_EQ(client->Stream(client->Streams() - 1)->DataEnd(), 3);
}

TEST_F(FileUploaderClockTest, PausedUploadLosesItsStreamToZeroSpeedAndGoesOnAfterResume) {
  auto client = std::make_shared<FakeUploadClient>();
  client->OnOpen([](test::FakeStream& stream, size_t i) {
    if (i == 1) {
      qv_recorder::UploadResponseProto first;
      // The second stream confirms what the first one had received, as a real server would, so the
      // upload resumes at 1000.
      first.set_confirmed_position(1000);
      stream.SetFirst(first);
    }
  });
  FakeWriter writer = Writer("v.mp4");
  writer.Register();
  writer.Append(PatternBytes(1000, 11));
  auto up = Make(client, "v.mp4", clock_);
  auto result = Run(up);
  // Pausing after the first 1000 bytes are confirmed leaves nothing in flight, so the stall is
  // caused by the new bytes on disk alone.
  ASSERT_TRUE(Eventually([&] { return up->GetProgress() == 1000; }));
  up->Pause();
  writer.Append(PatternBytes(2000, 12));
  const Duration paused_at = clock_->Monotonic();
  // Progress ticks come every 10 s from the attempt's start: the first still
  // sees the confirmation, the next two see none and end the stream.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return client->Stream(0)->HalfClosed(); }, 1s));
  // The ticks fall at 10, 20 and 30 s: the first sees the confirmed 1000 bytes, the second starts
  // the count, the third ends the attempt.
  EXPECT_LE(clock_->Monotonic() - paused_at, 30s);
  EXPECT_EQ(client->Stream(0)->DataEnd(), 1000);  // nothing read while paused
  EXPECT_TRUE(client->Stream(0)->HalfClosed());    // the zero-speed rule took the stream
  // 3000 bytes on disk minus the 1000 already read.
  EXPECT_EQ(up->GetPendingBytes(), 2000);

  up->Resume();
  // The paused reader held the failed attempt open; Resume lets it return, and after the retry
  // delay a second stream sends the other 2000 bytes.
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return client->Streams() == 2 && client->Stream(1)->DataEnd() == 3000; }));
  writer.Close(9);
  ASSERT_TRUE(PumpUntil(*clock_, [&] { return Ready(result); }));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(log_->Count("Upload error: zero-speed timeout: no upload progress for 10 seconds"), 1);

  // A stopped uploader releases its paused reader.
  FakeWriter other = Writer("w.mp4");
  other.Register();
  other.Append("abc");
  auto paused = Make(client, "w.mp4", clock_);
  paused->Pause();
  auto stopped = Run(paused);
  // The client is shared with the first part, so this uploader's stream is the third.
  ASSERT_TRUE(Eventually([&] { return client->Streams() == 3; }));
  paused->Stop();
  // The uploader was paused from the start and is not resumed; Stop has to end the reader's wait
  // through its token.
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().error().Is(ErrUploadCancelled()));
}

TEST(FileUploaderLimitsTest, ChunkSizeAndWindowAreClamped) {
  qv::testing::LogCapture log;
  struct Case {
    int64_t chunk, window, want_chunk, want_window;
  };
  const Case cases[] = {
      {131072, 1048576, 131072, 1048576}, {0, 0, 1024, 1024},           {-5, 4096, 1024, 4096},
      {8 << 20, 1 << 20, 1 << 20, 1 << 20}, {65536, 1000, 65536, 65536},
  };
  for (const auto& c : cases) {
    // The path does not exist and there is no record manager: creating an uploader touches
    // neither.
    auto up = NewFileUploader("/nonexistent/a.ogg", std::make_shared<FakeUploadClient>(), c.chunk, {}, nullptr,
                              c.window);
    EXPECT_EQ(up->ChunkSize(), c.want_chunk) << c.chunk;
    EXPECT_EQ(up->InFlightQueueSize(), c.want_window) << c.window;
  }
  // The chunk sizes 0, -5 and 8 MiB are changed. Sizes already in range are not logged.
  EXPECT_EQ(log.Count("chunk_size"), 3);
  // The windows 0 and 1000 are raised to their chunk size. A window equal to the clamped chunk, as
  // in the 8 MiB case, stays as it is and is not logged.
  EXPECT_EQ(log.Count("in_flight_queue_size"), 2);
}

}  // namespace
}  // namespace qv::recorder::uploader
