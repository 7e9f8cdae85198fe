/*
 * Runs the atomic write and the whole-file read against a real temporary folder, made fresh for
 * each test and removed afterwards. The tests look at the results on disk, meaning content,
 * permission bits and leftover temporary files, and at the error text that names the failed step.
 */
#include "base/atomic_file.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_atomic_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so the result compares directly with a mode such as 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesReplacesAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0600));
  // At 204800 bytes this exceeds ReadFile's 65536-byte buffer, so the content has to be joined
  // from several reads. The different last byte helps to show a damaged tail.
  std::string big(200 * 1024, 'x');
  big.back() = '\n';
  ASSERT_TRUE(WriteFileAtomic(target, big, 0600));
  auto read = ReadFile(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, big);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));

  ASSERT_TRUE(WriteFileAtomic(target, "", 0600, ".part"));
  // The fallback "?" keeps a failed read from passing as an empty file.
  EXPECT_EQ(ReadFile(target).value_or("?"), "");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.part"));
}

TEST_F(AtomicFileTest, ModeIsExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // With umask 0077 and mode 0644, open alone would create 0600; the later fchmod restores 0644.
  const Case cases[] = {{0000, 0600}, {0077, 0600}, {0077, 0644}, {0022, 0666}, {0000, 0640}};
  // The umask belongs to the whole process, so it is put back at the end for other tests.
  const mode_t saved = ::umask(0);
  int i = 0;
  for (const auto& c : cases) {
    ::umask(c.umask);
    const fs::path target = dir_ / ("f" + std::to_string(i++));
    const auto st = WriteFileAtomic(target, "x", c.mode);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(ModeOf(target), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
  }
  // A stale temporary file with other bits is reset too.
  const fs::path target = dir_ / "stale";
  ::umask(0);
  // This leaves a file under the very name the next write uses for its temporary, with bits 0666
  // that open will not change.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "stale.tmp", "old", 0666));
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(ModeOf(target), 0600u);
  ::umask(saved);
}

TEST_F(AtomicFileTest, FailuresNameTheStepAndRemoveTheTemporaryFile) {
  const fs::path missing = dir_ / "no_such_folder" / "f.json";
  auto st = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "create " + missing.string() + ".tmp: No such file or directory");

  // The target is a non-empty folder: the rename fails after the data was written.
  const fs::path folder = dir_ / "occupied";
  fs::create_directories(folder / "child");
  st = WriteFileAtomic(folder, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("rename " + folder.string() + ".tmp to " +
                                               folder.string() + ": "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "occupied.tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "child"));
}

TEST_F(AtomicFileTest, ReadFileErrors) {
  auto r = ReadFile(dir_ / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + (dir_ / "absent").string() + ": No such file or directory");
  // A folder can be opened read-only, so the failure comes from the read step instead of the open
  // step.
  r = ReadFile(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read ")) << r.error().Message();
}

}  // namespace
}  // namespace qv
