// A file uploaded while it is being written, with the recording server killed
// and restarted under it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include "grpc/connection_manager.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/uploader/file_uploader.h"
#include "recorder/uploader/upload_test_util.h"
#include "testing/fake_writer/fake_writer.h"
#include "testing/log_capture/log_capture.h"
#include "tools/recording_server/recording_server.h"

namespace qv::recorder::uploader {
namespace {

using namespace std::chrono_literals;
using qv::tools::recording_server::RecordingServer;

constexpr int64_t kLocalId = 1767268800000;
constexpr int64_t kServerId = 4242;

// One file uploaded live to the recording test server on 127.0.0.1 while a
// fake writer grows it.
class UploadEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    manager = std::make_shared<grpc::GrpcConnectionManager>(
        grpc::GrpcConfig{.GrpcURL = "http://" + server.Address(), .AuthKey = std::string("key")});
    rim = info::NewRecordingInfoManager(kLocalId, dir.path(), {});
    writer = std::make_unique<qv::testing::FakeWriter>(
        rim, dir.path(), info::UploaderFileInfo{"merged.ogg", "audio", kLocalId, "single_source", "merged"});
    writer->Register();
    qv_recorder::UploadStreamParamsProto params;
    params.set_recording_id(kServerId);
    params.set_filename("merged.ogg");
    up = NewFileUploader(dir.path() / "merged.ogg", manager, 16384, params, rim, 65536);
  }
  void TearDown() override {
    (void)manager->Close();
    rim->Stop();
  }

  qv::testing::LogCapture log;
  test::TempDir dir;
  RecordingServer server;
  std::shared_ptr<grpc::GrpcConnectionManager> manager;
  std::shared_ptr<info::RecordingInfoManager> rim;
  std::unique_ptr<qv::testing::FakeWriter> writer;
  std::shared_ptr<FileUploader> up;
};

TEST_F(UploadEndToEndTest, GrowingFileSurvivesServerRestartsByteForByte) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  auto result = std::async(std::launch::async, [u = up] { return u->StartUpload(0); });

  // The writer: about 1.5 MB in uneven pieces, then the close in the writers' order.
  std::vector<size_t> pieces;
  size_t total = 0;
  while (total < 1500000) {
    pieces.push_back(std::uniform_int_distribution<size_t>(1, 40000)(rng));
    total += pieces.back();
  }
  std::atomic<bool> written{false};
  std::thread writing([&, piece_seed = rng()] {
    std::mt19937 pause(piece_seed);
    for (size_t i = 0; i < pieces.size(); ++i) {
      writer->Append(qv::testing::PatternBytes(pieces[i], static_cast<uint32_t>(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 6)(pause)));
    }
    writer->Close(static_cast<int64_t>(pieces.size()));
    written = true;
  });

  // Kill the server three times, each once it holds a random share of the file.
  std::vector<int64_t> kill_at;
  for (int i = 0; i < 3; ++i) {
    kill_at.push_back(std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(total) - 1)(rng));
  }
  std::sort(kill_at.begin(), kill_at.end());
  auto held = [&]() -> int64_t {
    auto file = server.File(kServerId, "merged.ogg");
    return file ? static_cast<int64_t>(file->data.size()) : 0;
  };
  size_t kills_under_way = 0;
  auto done = [&] { return result.wait_for(0s) == std::future_status::ready; };
  for (int64_t at : kill_at) {
    // Each kill comes while a stream is open (once the upload has come back
    // from the previous one).
    ASSERT_TRUE(test::Eventually([&] { return done() || (held() >= at && server.OpenUploads() > 0); }, 60s));
    if (server.OpenUploads() > 0 && held() < static_cast<int64_t>(total)) ++kills_under_way;
    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(rng)));
    ASSERT_TRUE(server.Start());
  }

  writing.join();
  ASSERT_EQ(result.wait_for(90s), std::future_status::ready);
  ASSERT_TRUE(result.get());

  const auto stored = server.File(kServerId, "merged.ogg");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->complete);
  EXPECT_EQ(stored->frame_count, static_cast<int32_t>(pieces.size()));
  EXPECT_EQ(stored->data.size(), writer->Written().size());
  EXPECT_TRUE(stored->data == writer->Written()) << "the server's copy differs from the local file";

  // Every kill cost the upload its stream; every stream carried contiguous
  // data in file order, and each new stream went on exactly where the server's
  // copy ended: nothing skipped, nothing sent twice.
  const auto calls = server.Calls("upload");
  EXPECT_GE(calls.size(), 1 + kills_under_way);
  int64_t next = 0;
  for (size_t c = 0; c < calls.size(); ++c) {
    for (size_t i = 1; i < calls[c].requests.size(); ++i) {
      const auto message = calls[c].Request<qv_recorder::UploadStreamProto>(i);
      if (!message.has_data()) continue;
      EXPECT_EQ(message.position(), next) << "stream " << c << ", message " << i;
      EXPECT_LE(message.data().size(), 16384u);
      next = message.position() + static_cast<int64_t>(message.data().size());
    }
  }
  EXPECT_EQ(next, static_cast<int64_t>(total));
  const info::RecordingInfo record = rim->GetSnapshot();
  ASSERT_EQ(record.files.size(), 1u);
  EXPECT_EQ(record.files[0].upload_status, "completed");
  EXPECT_EQ(record.files[0].bytes_uploaded, static_cast<int64_t>(total));
  EXPECT_EQ(record.files[0].file_size, static_cast<int64_t>(total));

  (void)manager->Close();
  rim->Stop();
}

// The server goes away for seconds at a time, five times, while the file
// grows: each time it is back, the upload's first request reaches it soon
// (the channel's reconnect back-off would leave it waiting for seconds, or
// miss a short life of the server entirely), the log names the real cause
// while it is away, and the copy ends byte for byte.
TEST_F(UploadEndToEndTest, ServerBackAfterSecondsGetsTheFirstRequestSoonEachTime) {
  auto result = std::async(std::launch::async, [u = up] { return u->StartUpload(0); });

  // The writer grows the file steadily for the whole run.
  std::atomic<bool> stop_writing{false};
  std::thread writing([&] {
    int64_t pieces = 0;
    while (!stop_writing.load()) {
      writer->Append(qv::testing::PatternBytes(4000, static_cast<uint32_t>(pieces++)));
      std::this_thread::sleep_for(20ms);
    }
    writer->Close(pieces);
  });

  ASSERT_TRUE(server.WaitForCalls("upload", 1, 10s));
  std::vector<double> first_request_ms;
  for (int life = 0; life < 5; ++life) {
    std::this_thread::sleep_for(1500ms);
    server.Stop();
    std::this_thread::sleep_for(3s);
    const size_t before = server.Calls().size();
    ASSERT_TRUE(server.Start());
    const auto back = std::chrono::steady_clock::now();
    // A life of 3 s: long enough for any request that comes in time.
    const bool reached = test::Eventually([&] { return server.Calls().size() > before; }, 3s);
    first_request_ms.push_back(
        reached ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count() : -1);
  }
  std::string figures;
  for (double ms : first_request_ms) figures += fmt::format("{:.0f} ms ", ms);
  std::printf("first request after the server's return: %s\n", figures.c_str());
  for (size_t i = 0; i < first_request_ms.size(); ++i) {
    // Back-off of at most 0.6 s and the upload's own retry: well under this
    // bound, which only a machine in trouble reaches; the channel's default
    // back-off took 4 to 9 s, or missed the server's life.
    EXPECT_GE(first_request_ms[i], 0) << "life " << i << " got no request";
    EXPECT_LT(first_request_ms[i], 2500) << "life " << i;
  }

  stop_writing = true;
  writing.join();
  ASSERT_EQ(result.wait_for(90s), std::future_status::ready);
  ASSERT_TRUE(result.get());
  const auto stored = server.File(kServerId, "merged.ogg");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->complete);
  EXPECT_TRUE(stored->data == writer->Written()) << "the server's copy differs from the local file";
  EXPECT_FALSE(log.Contains("failed to send initial message: EOF"));
}

}  // namespace
}  // namespace qv::recorder::uploader
