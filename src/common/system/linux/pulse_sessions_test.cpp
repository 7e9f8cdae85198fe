/*
 * Runs the microphone check against a real sound server started for each fixture test, with real
 * recording streams from this process and from parecord. The first test goes through NewOS and
 * follows detection and its log lines as streams come and go; the second uses PulseCaptureSessions
 * directly to see its connection survive, fail and return. Name lookup from /proc is tested
 * without a server.
 */
#include "common/system/linux/pulse_sessions.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "common/system/linux/linux_os.h"
#include "testing/pulse_server/pulse_server.h"
#include "testing/log_capture/log_capture.h"

namespace qv::common::system::linux {
namespace {

namespace fs = std::filesystem;

class MicActivityPulseTest : public ::testing::Test {
 protected:
  // The server has to be up before a test body makes its first check, since the sessions connect
  // on first use.
  void SetUp() override {
    auto server = qv::testing::PulseServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    log_ = std::make_unique<qv::testing::LogCapture>();
  }
  void TearDown() override { log_.reset(); }

  std::unique_ptr<qv::testing::PulseServer> server_;
  std::unique_ptr<qv::testing::LogCapture> log_;
};

TEST_F(MicActivityPulseTest, OtherProgramsRecordingAMicrophoneAreDetectedOnceAndNamed) {
  auto os = NewOS();
  EXPECT_EQ(*os->CheckMicActivity(), false);

  // A capture of the sink's monitor is playback, not a microphone.
  auto monitor_rec = server_->StartParecord(server_->MonitorName());
  ASSERT_TRUE(monitor_rec);
  // parecord connects in its own time, so the test waits until the server lists the stream;
  // checking earlier could pass for the wrong reason.
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 1));
  EXPECT_EQ(*os->CheckMicActivity(), false);

  // Our own capture stream on the microphone never counts.
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int err = 0;
  // This stream is opened inside the test process, so it carries the process id that the checker
  // leaves out.
  pa_simple* own = pa_simple_new(nullptr, "own", PA_STREAM_RECORD, server_->MicName().c_str(), "own", &spec,
                                 nullptr, nullptr, &err);
  ASSERT_NE(own, nullptr) << pa_strerror(err);
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 2));
  EXPECT_EQ(*os->CheckMicActivity(), false);
  EXPECT_TRUE(log_->Take().empty());

  // Another program on the microphone: detected, named from /proc, logged once.
  auto rec = server_->StartParecord(server_->MicName());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 3));
  // parecord is commonly a link to another program, so the expected name is taken from the running
  // process and not from the command.
  std::string name = fs::read_symlink(fmt::format("/proc/{}/exe", rec->Pid())).filename().string();
  EXPECT_EQ(*os->CheckMicActivity(), true);
  // The second check finds the same name and must add no second log line.
  EXPECT_EQ(*os->CheckMicActivity(), true);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity detected: " + name});

  // A stream on a suspended (idle) microphone still holds it.
  ASSERT_TRUE(server_->Pactl({"suspend-source", server_->MicName(), "1"}));
  EXPECT_EQ(*os->CheckMicActivity(), true);
  ASSERT_TRUE(server_->Pactl({"suspend-source", server_->MicName(), "0"}));
  EXPECT_TRUE(log_->Take().empty());

  rec->Stop(SIGINT);
  // Of three streams, the monitor capture and our own remain, and neither counts.
  ASSERT_TRUE(server_->WaitForCount("source-outputs", 2, /*at_least=*/false));
  EXPECT_EQ(*os->CheckMicActivity(), false);
  EXPECT_EQ(*os->CheckMicActivity(), false);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[MicActivity] External mic activity stopped (was: " + name + ")"});
  pa_simple_free(own);
}

TEST_F(MicActivityPulseTest, ConnectionIsKeptAndRenewedAfterTheServerRestarts) {
  PulseCaptureSessions sessions;
  ASSERT_TRUE(sessions.ListCaptureEndpoints());
  EXPECT_TRUE(sessions.Connected());
  auto endpoints = sessions.ListCaptureEndpoints();
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->size(), 1u);  // the microphone; the monitor is not one
  EXPECT_EQ((*endpoints)[0].name, server_->MicName());

  server_.reset();
  // The kept connection fails first, then the retry cannot connect, so the error is the one for
  // connecting and not the one for enumerating.
  auto down = sessions.ListCaptureEndpoints();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("failed to connect to sound server: ")) << down.error().Message();

  auto again = qv::testing::PulseServer::Start();
  ASSERT_TRUE(again) << again.error().Message();
  // The failed call left no connection behind, so this one builds a new one in the same object.
  auto up = sessions.ListCaptureEndpoints();
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->size(), 1u);
}

TEST(ProcessNameTest, FromProc) {
  EXPECT_EQ(ProcessNameFromProc(static_cast<uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").filename().string());
  // This number is far above the highest process id Linux hands out, so neither /proc entry can
  // exist.
  EXPECT_EQ(ProcessNameFromProc(0x7ffffff0u), std::nullopt);
}

}  // namespace
}  // namespace qv::common::system::linux
