/*
 * Drives a RecordingServer through a real gRPC client and compares what the client receives with
 * what the server reports it recorded and stored. The fixture gives each test a fresh server and
 * an Upload helper that plays one whole stream. Tests first script the server or place files on
 * it, then make calls, then check responses, final status, stored bytes and recorded calls. The
 * storage test builds its own server, because the storage folder is a constructor option.
 */
#include "tools/recording_server/recording_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "grpc/protocol.h"

namespace qv::tools::recording_server {
namespace {

using namespace std::chrono_literals;
using Confirm = UploadScript::Confirm;

class RecordingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::unique_ptr<qv_recorder::Recorder::Stub> Stub() {
    return qv_recorder::Recorder::NewStub(
        ::grpc::CreateChannel(server_.Address(), ::grpc::InsecureChannelCredentials()));
  }

  // Responses stay in arrival order and are kept even when the stream ends in an error, so a test
  // can check what came before the failure.
  struct Outcome {
    std::vector<qv_recorder::UploadResponseProto> responses;
    ::grpc::Status status;
  };

  // Uploads `chunks` chunks of 10 bytes from `from` in one stream, then the
  // complete marker and the half-close, and reads every response.
  Outcome Upload(const std::string& name, int chunks, int64_t from = 0,
                 std::chrono::milliseconds deadline = 10s) {
    // All writes come before the first read, so the server's responses wait in the transport
    // meanwhile. Keep uploads here to a few short chunks: a long one could fill the flow-control
    // windows and block both sides until the deadline.
    auto stub = Stub();
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("auth", "k");
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    auto stream = stub->upload(&ctx);
    qv_recorder::UploadStreamProto initial;
    initial.mutable_initial()->set_recording_id(7);
    initial.mutable_initial()->set_filename(name);
    stream->Write(initial);
    for (int i = 0; i < chunks; ++i) {
      qv_recorder::UploadStreamProto data;
      // Each chunk repeats its own letter (chunk 0 is ten 'a', chunk 1 ten 'b'), so lost or
      // reordered chunks show up in the stored data.
      data.set_data(std::string(10, static_cast<char>('a' + i)));
      data.set_position(from + 10 * i);
      // Write returns false once the stream is dead. The later writes then fail as well and are
      // ignored, because the reason only comes out of Finish.
      if (!stream->Write(data)) break;
    }
    qv_recorder::UploadStreamProto marker;
    marker.set_complete(true);
    stream->Write(marker);
    stream->WritesDone();
    Outcome out;
    qv_recorder::UploadResponseProto response;
    while (stream->Read(&response)) out.responses.push_back(response);
    // The read loop must have run dry first: Finish waits for the end of the stream and yields its
    // one final status.
    out.status = stream->Finish();
    return out;
  }

  static std::vector<int64_t> Positions(const Outcome& o) {
    std::vector<int64_t> out;
    for (const auto& r : o.responses) out.push_back(r.confirmed_position());
    return out;
  }

  RecordingServer server_;
};

TEST_F(RecordingServerTest, ConfirmationPolicies) {
  struct Case {
    const char* name;
    UploadScript script;
    std::vector<int64_t> want;  // first response, then confirmations
  };
  // Four chunks bring the bytes held to 10, 20, 30 and 40. With every-2 the complete marker
  // confirms 40 a second time. The regression replaces the confirmation at 30 with 30 - 25 = 5,
  // once. The reset sends 0 in place of 30, since 20 was the first confirmation above 15. The
  // offset of 1000 leaves the first response at 0, while initial_position changes only that
  // response.
  std::vector<Case> cases = {
      {"per-chunk", {}, {0, 10, 20, 30, 40}},
      {"every-2", {.confirm = Confirm::kEveryN, .every_n = 2}, {0, 20, 40, 40}},
      {"at-end", {.confirm = Confirm::kAtEnd}, {0, 40}},
      {"withheld", {.confirm = Confirm::kWithheld}, {0}},
      {"regression", {.regression = UploadScript::Regression{.at = 30, .by = 25}}, {0, 10, 20, 5, 40}},
      {"reset", {.reset_after = 15}, {0, 10, 20, 0, 40}},
      {"beyond", {.beyond = 1000}, {0, 1010, 1020, 1030, 1040}},
      {"initial", {.initial_position = 500}, {500, 10, 20, 30, 40}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetUploadScript(c.name, c.script);
    auto out = Upload(c.name, 4);
    EXPECT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(Positions(out), c.want);
    auto file = server_.File(7, c.name);
    ASSERT_TRUE(file);
    // Scripts alter what is confirmed, not what is stored, so every case ends with the same 40
    // bytes.
    EXPECT_EQ(file->data, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + std::string(10, 'd'));
    EXPECT_TRUE(file->complete);
    // Upload's marker carries no frame count, which must be kept as absent and not as 0.
    EXPECT_FALSE(file->frame_count);
  }
}

TEST_F(RecordingServerTest, ResumesHeldFilesAndReportsCompleteOnes) {
  server_.PutFile(7, "held.ogg", std::string(20, 'x'), false);
  // The first response reports the 20 bytes held, and a chunk at position 20 extends them to 30.
  auto resumed = Upload("held.ogg", 1, 20);
  ASSERT_TRUE(resumed.status.ok());
  EXPECT_EQ(Positions(resumed), (std::vector<int64_t>{20, 30}));

  server_.PutFile(7, "done.ogg", "abc", true);
  auto done = Upload("done.ogg", 0);
  ASSERT_TRUE(done.status.ok());
  ASSERT_EQ(done.responses.size(), 1u);
  EXPECT_TRUE(done.responses[0].completed());

  // A chunk beyond the bytes held leaves a gap: refused.
  auto gap = Upload("gap.ogg", 1, 100);
  EXPECT_EQ(gap.status.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(RecordingServerTest, BreaksRefusesAndNeverEndsOnRequest) {
  server_.SetUploadScript("broken.ogg", {.break_after_bytes = 20});
  auto broken = Upload("broken.ogg", 4);
  EXPECT_EQ(broken.status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  // Two chunks of 10 reach the limit and stay stored. How many client writes succeed depends on
  // timing, so only the status and the stored size are checked.
  EXPECT_EQ(server_.File(7, "broken.ogg")->data.size(), 20u);

  const std::string refusal = "upload not allowed: status RecordingStatusType.COMPLETED";
  server_.SetUploadScript("refused.ogg", {.refuse = std::make_pair(::grpc::StatusCode::FAILED_PRECONDITION, refusal)});
  auto refused = Upload("refused.ogg", 1);
  EXPECT_EQ(refused.status.error_message(), refusal);
  EXPECT_TRUE(refused.responses.empty());

  // The name becomes part of a path when a storage folder is set, and this one would climb out of
  // it. The refusal applies without such a folder too, as here.
  auto bad_name = Upload("../escape", 1);
  EXPECT_EQ(bad_name.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);

  server_.SetUploadScript("forever.ogg", {.never_end = true});
  // Only the client's deadline ends this stream, so it is cut to 300 ms; both responses arrive
  // before it expires.
  auto forever = Upload("forever.ogg", 1, 0, 300ms);
  EXPECT_EQ(forever.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(Positions(forever), (std::vector<int64_t>{0, 10}));
  EXPECT_TRUE(server_.Calls("upload").back().half_closed);
}

TEST_F(RecordingServerTest, UnaryAnswersScriptedErrorsAndRecordedAuth) {
  auto stub = Stub();
  server_.AcceptKey("good", R"({"a":1})");
  // An unknown key is not an RPC error: the call succeeds and the reply's own ok field is false.
  // Each call needs a new ClientContext, which cannot be reused.
  auto check = [&](const std::string& key) {
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("auth", key);
    qv_recorder::RegistrationInfoProto info;
    EXPECT_TRUE(stub->check(&ctx, qv_recorder::ClientInfoProto(), &info).ok());
    return info;
  };
  EXPECT_TRUE(check("good").ok());
  EXPECT_EQ(check("good").satellite_data_json(), R"({"a":1})");
  EXPECT_FALSE(check("bad").ok());
  EXPECT_EQ(server_.Calls("check").back().auth, "bad");

  auto started = [&](int64_t start) {
    ::grpc::ClientContext ctx;
    qv_recorder::RecordingStartedProto request;
    request.set_on_device_start_time_ms(start);
    qv_recorder::RecordingInfoProto info;
    auto status = stub->recordingStarted(&ctx, request, &info);
    return std::make_pair(status, info);
  };
  // The start time identifies a recording here: repeating 111 returns the same id with
  // already_started set, while 222 gets a new id.
  auto [s1, first] = started(111);
  auto [s2, again] = started(111);
  auto [s3, other] = started(222);
  EXPECT_EQ(first.recording_id(), again.recording_id());
  EXPECT_TRUE(again.already_started());
  EXPECT_NE(first.recording_id(), other.recording_id());
  EXPECT_FALSE(server_.Calls("recordingStarted").front().auth);  // no "auth" entry sent

  // With a count of 1, the first call for 333 fails and the second is answered normally.
  server_.SetError("recordingStarted", ::grpc::StatusCode::NOT_FOUND, "recording not found", 1);
  EXPECT_EQ(started(333).first.error_message(), "recording not found");
  EXPECT_TRUE(started(333).first.ok());  // the scripted failure was used up

  // uploadingComplete answers once the listed files are complete here.
  auto complete = [&](const std::string& name) {
    ::grpc::ClientContext ctx;
    qv_recorder::UploadingCompleteProto request;
    request.set_recording_id(7);
    request.add_files()->set_filename(name);
    qv_recorder::EmptyProto empty;
    return stub->uploadingComplete(&ctx, request, &empty);
  };
  server_.PutFile(7, "partial.ogg", "ab", false);
  EXPECT_FALSE(complete("partial.ogg").ok());
  server_.PutFile(7, "partial.ogg", "abc", true);
  EXPECT_TRUE(complete("partial.ogg").ok());
}

TEST(RecordingServerStorageTest, StoresFilesAndRestartsOnTheSamePort) {
  // The process id keeps parallel test processes apart, and the removal clears leftovers from an
  // earlier process with the same id.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-recording-server-{}", getpid());
  std::filesystem::remove_all(dir);
  RecordingServer server(ServerOptions{.storage_dir = dir});
  ASSERT_TRUE(server.Start());
  const int port = server.Port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(server.Port(), port);

  auto stub = qv_recorder::Recorder::NewStub(
      ::grpc::CreateChannel(server.Address(), ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  auto stream = stub->upload(&ctx);
  qv_recorder::UploadStreamProto m;
  m.mutable_initial()->set_recording_id(9);
  m.mutable_initial()->set_filename("mic.flac");
  ASSERT_TRUE(stream->Write(m));
  m.Clear();
  m.set_data("payload");
  m.set_position(0);
  ASSERT_TRUE(stream->Write(m));
  m.Clear();
  m.set_complete(true);
  // An explicit 0 must survive as a present value; the later comparison with 0 fails for an empty
  // optional.
  m.set_frame_count(0);
  ASSERT_TRUE(stream->Write(m));
  stream->WritesDone();
  qv_recorder::UploadResponseProto r;
  while (stream->Read(&r)) {
  }
  ASSERT_TRUE(stream->Finish().ok());

  std::ifstream in(dir / "9" / "mic.flac", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "payload");
  // Stored files must outlive a restart, so the upload is looked up again afterwards.
  ASSERT_TRUE(server.Restart());
  auto file = server.File(9, "mic.flac");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->frame_count, 0);
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::tools::recording_server
