/*
 * Runs the folder lookup and the kernel-release parsing against real environment variables and a
 * scratch directory. The fixture gives each test a root_ path that does not exist yet, and its
 * guards put the three variables back afterwards, so a test may set and unset them freely. The
 * environment belongs to the whole process, so these tests must not run in parallel threads.
 */
#include "common/system/data_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qv::common::system {
namespace {

namespace fs = std::filesystem;

// Saves a variable when constructed and restores it when destroyed. had_ tells a variable set to
// "" from an unset one, as saved_ is empty for both.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) saved_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, saved_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. The folder is only named here, so
    // the lookup has to create the parents itself.
    root_ = fs::temp_directory_path() / fmt::format("qv-data-{}", ::getpid());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  // As members, the guards save before SetUp runs and restore after TearDown.
  EnvGuard local_{"LOCALAPPDATA"}, xdg_{"XDG_DATA_HOME"}, home_{"HOME"};
};

TEST_F(DataFolderTest, CreatesMissingFolderWithParents) {
  fs::path parent = root_ / "a" / "b";
  setenv("LOCALAPPDATA", parent.c_str(), 1);
  auto folder = GetLocalDataFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_EQ(*folder, (parent / "Quorvane").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // An existing folder and its content are left as they are.
  std::ofstream(parent / "Quorvane" / "settings.json") << "{}";
  auto again = GetLocalDataFolder();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *folder);
  EXPECT_TRUE(fs::exists(parent / "Quorvane" / "settings.json"));
}

TEST_F(DataFolderTest, FallsBackToXdgThenHomeThenFails) {
  unsetenv("LOCALAPPDATA");
  setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(*GetLocalDataFolder(), (root_ / "xdg" / "Quorvane").string());

  setenv("LOCALAPPDATA", "", 1);  // empty counts as unset
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(*GetLocalDataFolder(), (root_ / "home" / ".local" / "share" / "Quorvane").string());
  setenv("XDG_DATA_HOME", "relative/share", 1);  // not absolute: ignored
  EXPECT_EQ(*GetLocalDataFolder(), (root_ / "home" / ".local" / "share" / "Quorvane").string());

  unsetenv("LOCALAPPDATA");
  // XDG_DATA_HOME still holds the relative path, so this also shows that it does not serve as a
  // last resort.
  unsetenv("HOME");
  auto none = GetLocalDataFolder();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "LOCALAPPDATA environment variable not set");
}

TEST_F(DataFolderTest, CreateFailureIsWrapped) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";  // a file where a folder must go
  setenv("LOCALAPPDATA", (root_ / "file").c_str(), 1);
  auto r = GetLocalDataFolder();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to create data folder: ")) << r.error().Message();
}

TEST(OSVersionTest, KernelReleaseTable) {
  struct Case {
    const char* release;
    const char* want;
  } cases[] = {
      {"6.1.0-18-amd64", "Linux 6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "Linux 5.15.153"},
      {"6.8", "Linux 6.8.0"},
      {"4.19.0+", "Linux 4.19.0"},
      {"", "Linux"},
      {"garbage", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(OSVersionFromRelease(c.release), c.want) << c.release;
  // The blank after "Linux" rules out the bare fallback text.
  EXPECT_TRUE(GetOSVersion().starts_with("Linux ")) << GetOSVersion();
}

}  // namespace
}  // namespace qv::common::system
