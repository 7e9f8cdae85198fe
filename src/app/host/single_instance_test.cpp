#include "app/host/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/pulse_server/child_process.h"

namespace qv::app::host {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = qv::testing::MakeTempFolder("qv-si-");
    ASSERT_TRUE(folder) << folder.error().Message();
    folder_ = *folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Result<std::string> Launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QV_SINGLE_INSTANCE_HELPER, folder_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qv::testing::RunAndCapture(argv, 20s);
  }

  std::filesystem::path folder_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirArgumentsToTheRunningProcess) {
  std::filesystem::path out = folder_ / "primary.out";
  qv::testing::SpawnOptions spawn;
  spawn.stdout_path = out;
  auto primary = qv::testing::ChildProcess::Spawn({QV_SINGLE_INSTANCE_HELPER, folder_.string()}, spawn);
  ASSERT_TRUE(primary) << primary.error().Message();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ReadFile(out).find("primary") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(ReadFile(out).find("primary"), std::string::npos);

  auto second = Launch({"quorvane://callback?key=k1"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "handed-over\n");
  auto third = Launch({"--autostart", "--quit"});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(*third, "handed-over\n");

  auto status = primary->Wait(20s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(ReadFile(out), "primary\ngot quorvane://callback?key=k1\ngot --autostart --quit\n");

  struct stat st {};
  EXPECT_NE(::stat((folder_ / "com.quorvane.app.sock").c_str(), &st), 0) << "socket left behind";
}

TEST_F(SingleInstanceTest, HandOversBeforeTheHandlerAreQueuedInOrder) {
  SingleInstanceOptions options;
  options.folder = folder_;
  auto acquired = SingleInstance::Acquire({{"quorvane"}, "/"}, options);
  ASSERT_TRUE(acquired) << acquired.error().Message();
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Primary>(*acquired));
  auto& primary = std::get<SingleInstance::Primary>(*acquired);

  struct stat st {};
  ASSERT_EQ(::stat(primary.instance->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Launch({"first"}));
  ASSERT_TRUE(Launch({"second"}));

  std::mutex mu;
  std::vector<std::string> got;
  std::promise<void> both;
  primary.instance->SetHandler([&](const HandOver& h) {
    std::lock_guard lock(mu);
    got.push_back(h.args.at(1));
    if (got.size() == 2) both.set_value();
  });
  ASSERT_EQ(both.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver) {
  // A socket file with nobody behind it and no lock held.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder_ / "com.quorvane.app.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  SingleInstanceOptions options;
  options.folder = folder_;
  auto acquired = SingleInstance::Acquire({{"quorvane"}, "/"}, options);
  ASSERT_TRUE(acquired) << acquired.error().Message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Primary>(*acquired));
}

TEST(HandOverTest, RoundTripsAndRejectsMalformedLines) {
  HandOver h{{"/usr/bin/quorvane", "quorvane://callback?key=a\"b", "ü"}, "/home/x"};
  auto back = DecodeHandOver(EncodeHandOver(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->working_dir, h.working_dir);
  for (const char* bad : {"", "[]", R"({"args":"x"})", R"({"args":[1]})"}) EXPECT_FALSE(DecodeHandOver(bad)) << bad;
  // A line that fits the size limit but nests beyond the depth limit.
  auto deep = DecodeHandOver(R"({"args":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "malformed hand-over: json: nesting deeper than 256 levels");
}

}  // namespace
}  // namespace qv::app::host
