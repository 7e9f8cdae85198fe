/*
 * Tests the escaping and list editing as plain string functions, then the whole path through real
 * files, real locks and the gio tool. The fixture points the XDG folders and HOME into a temporary
 * folder and supplies a shell script as the program, so a launched entry leaves a record of its
 * working folder and arguments. The instance tests share one marker file among several OS objects
 * in a single process. Environment and log output are process-wide, so the fixture saves both and
 * puts them back.
 */
#include "common/system/linux/desktop_entry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "common/system/linux/linux_os.h"
#include "testing/pulse_server/child_process.h"

namespace qv::common::system::linux {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", which the polling in Launch relies on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps log lines in memory for comparison; the mutex lets several threads log at once.
class CapturedLog : public LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The first 20 characters are cut so that the kept text starts at the tag, such as
    // "[URLHandler]". A line shorter than that would make substr throw.
    lines_.emplace_back(line.substr(20));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Taking empties the store, so the next call returns only newer lines.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Restores several variables on destruction. Only the name pointers are kept, so the names must
// outlive the object, as string literals do.
class SavedEnv {
 public:
  explicit SavedEnv(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied because a later setenv may overwrite what getenv points to; nullopt
      // marks a variable that was unset.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DesktopEntryTest, ExecArgumentQuoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/bin/quorvane", R"("/usr/bin/quorvane")"},
      {"/opt/My App/q", R"("/opt/My App/q")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a%ub", R"("/a%%ub")"},
      {"/a;b & c|d", R"("/a;b & c|d")"},
  };
  // The raw strings show the bytes as they stand in the entry file: /a\b holds one backslash,
  // quoting makes it two and the string escape four. Characters such as ';' and '&' need no
  // backslash inside the quotes.
  for (const auto& c : cases) {
    auto q = QuoteExecArgument(c.in);
    ASSERT_TRUE(q) << c.in;
    EXPECT_EQ(*q, c.want) << c.in;
  }
  // A line break would end the Exec line and let the rest of the path pass as a key of its own, so
  // it has to be refused rather than escaped.
  EXPECT_FALSE(QuoteExecArgument("/a\nExec=evil"));
  EXPECT_FALSE(QuoteExecArgument("/a\rb"));
  EXPECT_EQ(*EscapeDesktopString(" /x\\y"), "\\s/x\\\\y");
  EXPECT_FALSE(EscapeDesktopString("/x\ny"));
}

TEST(DesktopEntryTest, DefaultApplicationListUpdates) {
  const std::string line = "x-scheme-handler/quorvane=quorvane-url-handler.desktop";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "[Default Applications]\n" + line + "\n"},
      {"[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + line + "\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na=b\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + line + "\n\n[Added Associations]\na=b\n"},
      {"[Default Applications]\nx-scheme-handler/quorvane=old.desktop\ntext/html=f.desktop\n",
       "[Default Applications]\n" + line + "\ntext/html=f.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/quorvane = a.desktop\nx-scheme-handler/quorvane=b.desktop\n",
       "[Default Applications]\n" + line + "\n"},
  };
  for (const auto& c : cases) {
    std::string got = SetDefaultApplication(c.in, kURLSchemeMimeType, kURLSchemeDesktopId);
    EXPECT_EQ(got, c.want) << c.in;
    // Feeding the result back in must change nothing, since registration may run again on a list
    // it has already edited.
    EXPECT_EQ(SetDefaultApplication(got, kURLSchemeMimeType, kURLSchemeDesktopId), got) << "not idempotent: " << c.in;
  }
}

// Temporary XDG folders and a program at an awkward path that records its
// working folder and arguments.
class DesktopFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = qv::testing::MakeTempFolder("qv-xdg-");
    ASSERT_TRUE(root);
    root_ = *root;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("APPDATA");
    // The folder name holds blanks, quotes, a variable, a command substitution, a backslash and a
    // semicolon. If any layer split or expanded it, the launcher would not find the program.
    program_dir_ = root_ / "My Apps \"q\" $HOME `id` \\ ;x";
    fs::create_directories(program_dir_);
    program_ = program_dir_ / "quorvane";
    // The record appears whole (written aside, then renamed): the test reads
    // it as soon as it exists.
    const std::string ran = (root_ / "ran").string();
    // The script writes its working folder on the first line, then each argument in brackets on a
    // line of its own, so one argument with a blank can be told from two.
    std::ofstream(program_) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"" << ran
                            << ".tmp\" && mv \"" << ran << ".tmp\" \"" << ran << "\"\n";
    fs::permissions(program_, fs::perms::owner_all);
    previous_log_ = SetLogOutput(log_);
  }
  void TearDown() override {
    SetLogOutput(previous_log_);
    fs::remove_all(root_);
  }

  // Launches a desktop entry the way the desktop does and returns what the
  // program recorded.
  std::string Launch(const fs::path& entry, std::vector<std::string> args = {}) {
    // The old record goes first, so the wait below can only end on this launch's output.
    fs::remove(root_ / "ran");
    std::vector<std::string> argv = {"gio", "launch", entry.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = qv::testing::RunAndCapture(argv);
    EXPECT_TRUE(r) << r.error().Message();
    // The program may still be running when gio returns. The loop waits up to 500 times 10 ms,
    // about 5 seconds; after that the empty result fails the caller's comparison.
    for (int i = 0; i < 500 && ReadFile(root_ / "ran").empty(); ++i) ::usleep(10000);
    return ReadFile(root_ / "ran");
  }

  std::unique_ptr<OS> MakeOS() {
    LinuxOSOptions options;
    // Without this the entry would name the test binary, as LinuxOS falls back to ExecutablePath.
    // The path is copied into the lambda, so it does not depend on the fixture.
    options.executable = [p = program_]() -> Result<fs::path> { return p; };
    return NewOS(std::move(options));
  }

  // Declared first, so it saves the variables before SetUp changes them and restores them after
  // the other members are gone.
  SavedEnv env_{{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME", "APPDATA", "XDG_RUNTIME_DIR", "LOCALAPPDATA"}};
  fs::path root_, program_dir_, program_;
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<LogOutput> previous_log_;
};

TEST_F(DesktopFilesTest, AutostartEntryStartsTheProgramAndIsRemovable) {
  auto os = MakeOS();
  fs::path entry = root_ / "config" / "autostart" / "Quorvane.desktop";
  ASSERT_TRUE(os->SetupAutostart());
  std::string text = ReadFile(entry);
  // The argument has to follow the closing quote; inside the quotes it would be part of the
  // program name.
  EXPECT_NE(text.find("Exec=" + *QuoteExecArgument(program_.string()) + " --autostart\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));

  // The awkward path stays one word: the program runs, in its folder, with
  // exactly one argument.
  EXPECT_EQ(Launch(entry), program_dir_.string() + "\n[--autostart]\n");

  // Replacing keeps one identical entry; removing twice succeeds.
  ASSERT_TRUE(os->SetupAutostart());
  EXPECT_EQ(ReadFile(entry), text);
  // A count of one also shows that replacing the entry left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1);
  ASSERT_TRUE(os->RemoveAutostart());
  EXPECT_FALSE(fs::exists(entry));
  // A missing entry counts as removed: RemoveAutostart accepts ENOENT from unlink.
  EXPECT_TRUE(os->RemoveAutostart());

  // APPDATA, when set, is the configuration folder.
  ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  ASSERT_TRUE(os->SetupAutostart());
  EXPECT_TRUE(fs::exists(root_ / "appdata" / "autostart" / "Quorvane.desktop"));
}

TEST_F(DesktopFilesTest, AutostartFailsOnAProgramPathWithALineBreak) {
  LinuxOSOptions options;
  // The path need not exist, since the entry text is built without looking at the file. Unrefused,
  // the break would put X-Evil=1 on a line of its own.
  options.executable = [p = root_ / "a\nX-Evil=1"]() -> Result<fs::path> { return p; };
  auto os = NewOS(std::move(options));
  auto st = os->SetupAutostart();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to convert target path: ")) << st.error().Message();
  // The text is built before anything is saved, so a refused path leaves no entry file; the
  // autostart folder itself may already exist.
  EXPECT_FALSE(fs::exists(root_ / "config" / "autostart" / "Quorvane.desktop"));
}

TEST_F(DesktopFilesTest, URLSchemeRegistrationIsIdempotentAndPassesTheLinkAsOneArgument) {
  fs::create_directories(root_ / "config");
  // A handler for another type is already listed and has to survive the registration.
  std::ofstream(root_ / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";

  ASSERT_TRUE(RegisterURLScheme(program_));
  fs::path entry = root_ / "data" / "applications" / "quorvane-url-handler.desktop";
  std::string desktop = ReadFile(entry);
  std::string mimeapps = ReadFile(root_ / "config" / "mimeapps.list");
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/quorvane;\n"), std::string::npos);
  EXPECT_NE(desktop.find("Exec=" + *QuoteExecArgument(program_.string()) + " %u\n"), std::string::npos);
  EXPECT_EQ(mimeapps,
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/quorvane=quorvane-url-handler.desktop\n");
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[URLHandler] URL scheme registered: quorvane:// -> " +
                                                   program_.string() + "\n"});

  // The second run rewrites the same entry text and finds the list already up to date.
  ASSERT_TRUE(RegisterURLScheme(program_));
  EXPECT_EQ(ReadFile(entry), desktop);
  EXPECT_EQ(ReadFile(root_ / "config" / "mimeapps.list"), mimeapps);

  // The desktop sees us as the default handler and hands over the link whole.
  // gio's answer is translated and, outside a UTF-8 locale, loses its quotes.
  auto handler = qv::testing::RunAndCapture({"env", "LC_ALL=C.UTF-8", "gio", "mime", "x-scheme-handler/quorvane"});
  ASSERT_TRUE(handler) << handler.error().Message();
  EXPECT_NE(handler->find("Default application for “x-scheme-handler/quorvane”: quorvane-url-handler.desktop"),
            std::string::npos)
      << *handler;
  // The blank, the '&' and the $(id) would split the link or run a command if a shell ever parsed
  // it.
  std::string url = "quorvane://callback?key=a b&c=$(id)";
  std::string ran = Launch(entry, {url});
  // This entry has no Path key, so the working folder is not fixed and only the end of the record
  // is compared.
  EXPECT_TRUE(ran.ends_with("\n[" + url + "]\n")) << ran;
}

TEST_F(DesktopFilesTest, SingleInstanceMarker) {
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  // Each object opens the marker itself, and the locks belong to the open file, so three objects
  // in one process act as three instances.
  auto first = MakeOS();
  auto second = MakeOS();
  auto third = MakeOS();
  EXPECT_EQ(*first->CheckIsRunning(), false);
  EXPECT_EQ(*second->CheckIsRunning(), true);
  // The marker stays while any instance holds it.
  ASSERT_TRUE(first->Release());
  // The second object's read lock alone is enough to block the write lock that third tries for.
  EXPECT_EQ(*third->CheckIsRunning(), true);
  ASSERT_TRUE(second->Release());
  ASSERT_TRUE(third->Release());
  EXPECT_TRUE(second->Release());  // nothing held: still fine
  // The marker file is still on disk; only the locks on it count, and all of them are gone.
  EXPECT_EQ(*first->CheckIsRunning(), false);
  EXPECT_TRUE(first->RestartApplication());
}

TEST_F(DesktopFilesTest, InstancesStartingTogetherFindExactlyOneFirst) {
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  constexpr int kInstances = 8;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<OS>> instances;
    for (int i = 0; i < kInstances; ++i) instances.push_back(MakeOS());
    // The latch holds the threads back until all eight are ready, so their checks collide as
    // closely as possible.
    std::latch start(kInstances);
    std::atomic<int> alone{0}, errors{0};
    std::vector<std::thread> threads;
    for (auto& os : instances) {
      // The threads borrow the objects, which live in instances until the round ends. Every lock
      // is therefore held until after the joins, and the next round starts with a free marker.
      threads.emplace_back([&, os = os.get()] {
        start.arrive_and_wait();
        auto r = os->CheckIsRunning();
        if (!r) ++errors;
        else if (!*r) ++alone;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(errors.load(), 0);
    // Two would mean that the first instance let go of its lock while changing its kind; none
    // would mean that the starters had all taken each other for running instances.
    ASSERT_EQ(alone.load(), 1) << "round " << round;
  }
}

// An instance frozen in the instant of starting (holding the marker
// exclusively) must not make the check wait.
TEST_F(DesktopFilesTest, SingleInstanceCheckNeverWaits) {
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  // This has to be the path CheckIsRunning builds from XDG_RUNTIME_DIR, or the two would not meet
  // on the same file.
  fs::path marker = root_ / "QuorvaneMutex.lock";
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An exclusive lock of each kind is held, flock here and the open-file-description lock below.
  // The second is the kind TryLock asks for, on the same first byte, as l_start is zero.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

  auto os = MakeOS();
  auto check = std::async(std::launch::async, [&] { return os->CheckIsRunning(); });
  // The outcome is noted before the descriptor is closed, because closing frees the locks and
  // would let even a blocked check finish. The time limit turns a hang into a failed expectation.
  bool returned = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(fd);  // lets a waiting check go on
  auto running = check.get();
  EXPECT_TRUE(returned) << "the check waited for the starting instance";
  ASSERT_TRUE(running) << running.error().Message();
  // With the lock never freed, TakeMarker runs out of its 1000 attempts and reports an instance,
  // though it holds no read lock itself.
  EXPECT_TRUE(*running);
}

TEST_F(DesktopFilesTest, URLSchemeRegistrationWritesThroughALinkedList) {
  fs::create_directories(root_ / "config");
  fs::create_directories(root_ / "dotfiles");
  std::ofstream(root_ / "dotfiles" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  // The relative target counts from the folder of the link, config, and not from the working
  // folder of the test.
  fs::create_symlink("../dotfiles/mimeapps.list", root_ / "config" / "mimeapps.list");

  ASSERT_TRUE(RegisterURLScheme(program_));
  // Replacing a file by rename would put a plain file where the link was, so the link must be
  // followed before the list is written.
  EXPECT_TRUE(fs::is_symlink(root_ / "config" / "mimeapps.list"));
  EXPECT_EQ(ReadFile(root_ / "dotfiles" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/quorvane=quorvane-url-handler.desktop\n");

  // A dangling link: its target is created.
  fs::remove(root_ / "dotfiles" / "mimeapps.list");
  // The target no longer exists, so the old text counts as empty and the new list holds only this
  // one section.
  ASSERT_TRUE(RegisterURLScheme(program_));
  EXPECT_TRUE(fs::is_symlink(root_ / "config" / "mimeapps.list"));
  EXPECT_EQ(ReadFile(root_ / "dotfiles" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/quorvane=quorvane-url-handler.desktop\n");
}

}  // namespace
}  // namespace qv::common::system::linux
