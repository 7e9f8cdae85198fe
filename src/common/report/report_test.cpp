/*
 * Exercises gathering, zipping and uploading of problem reports against real files and a loopback
 * HTTP server. The fixture lays out a small tree of logs, settings and recordings, and its options
 * hand a reporter callbacks that read the fixture's fields when they are called, so a test may
 * change files or settings after building the reporter. Archives are read back through libzip into
 * plain entries and compared by name, order, content and attributes. A fake clock fixes the
 * timestamps in the archive names. Upload tests look at what the server's handler recorded through
 * the lock they share with it.
 */
#include "common/report/report.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include "base/log.h"
#include "testing/clock/fake_clock.h"
#include "testing/hanging_dns/hanging_dns.h"
#include "testing/log_capture/log_capture.h"

namespace qv::common::report {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with known non-empty text
// also shows that the file still exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces an existing file's content, which lets a test
// overwrite the fixture's settings file with its own text.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Owns copies of its data, so it stays valid after the archive is closed. unix_mode is a full
// st_mode (type and permission bits), or 0 when the entry was not marked as made on Unix.
struct ZipEntry {
  std::string name;
  std::string content;
  zip_uint16_t method = 0;
  zip_uint32_t unix_mode = 0;
  time_t mtime = 0;
};

// Returns the entries in the order the archive stores them, which the ordering tests depend on.
// ZIP_CHECKCONS makes libzip run extra consistency checks while opening. An archive that does not
// open marks the test as failed and gives an empty list, so callers that index into the result
// need it to have opened.
std::vector<ZipEntry> ReadZip(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "zip error " << err;
  std::vector<ZipEntry> entries;
  if (!za) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    ZipEntry e;
    // The name belongs to libzip and goes away with the archive handle, so it is copied before
    // zip_close.
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t os = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(za, idx, 0, &os, &attrs);
    // On Unix entries the upper 16 bits of the external attributes hold st_mode. A regular file
    // with mode 0644 is 0100644 octal, or 0x81A4; it is stored as 0x81A40000, and the shift gives
    // 0x81A4 back.
    e.unix_mode = os == ZIP_OPSYS_UNIX ? attrs >> 16 : 0;
    // Folders and empty files have size 0 and keep the empty content without being opened.
    if (st.size > 0) {
      zip_file_t* f = zip_fopen_index(za, idx, 0);
      e.content.resize(st.size);
      // zip_fread gives -1 on error and a smaller count on a short read; both differ from the
      // expected size.
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  zip_close(za);
  return entries;
}

// Keeps archive order and duplicates, so comparing the result with a full list checks the order
// and the absence of extra entries at once.
std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The paths lie under root_, so removing that one folder cleans up sources and scratch folders
// alike. Reporters built from Options() call back into the fixture and must not be used after it
// is gone.
class ReportTest : public ::testing::Test {
 public:
  // Besides material that belongs in a report, this plants decoys: a log with another prefix, a
  // text file, a folder named like a log, a recording folder without a record and a stray JSON
  // file beside the recordings. GatheringFailures also calls this by hand to start afresh for each
  // case.
  void SetUp() override {
    // In memory where possible: one test writes thousands of small files.
    std::error_code ec;
    // The error_code overload turns a failed check into false instead of an exception, and the
    // access call rules out a /dev/shm that this process may not write to.
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                         : fs::temp_directory_path();
    // The process id keeps test processes running side by side apart, and the counter separates
    // fixtures within one process: the third fixture of process 812 uses qv-report-812-2.
    root_ = base / fmt::format("qv-report-{}-{}", ::getpid(), counter_++);
    // Process ids are reused, so a folder left by an earlier run may have the same name.
    fs::remove_all(root_);
    logs_ = root_ / "data";
    settings_file_ = root_ / "conf" / "settings.json";
    recordings_ = root_ / "recs";
    scratch_parent_ = root_ / "tmp";

    Put(logs_ / "quorvane_2026-12-17_01-00-00.log", "run log\n");
    // The target is relative, so it resolves against the folder of the link and stays inside the
    // log folder.
    fs::create_symlink("quorvane_2026-12-17_01-00-00.log", logs_ / "quorvane.log");
    Put(logs_ / "perf_2026-12-17_01-00-00.log", "perf log\n");
    fs::create_symlink("perf_2026-12-17_01-00-00.log", logs_ / "perf.log");
    Put(logs_ / "err-2026-12-17_01-00-00.log", "errors\n");
    Put(logs_ / "quorvane_notes.txt", "not a log\n");
    fs::create_directories(logs_ / "quorvane_folder.log");
    // Two secrets sit at the top level and another auth_key sits inside "zeta", where it must
    // survive. The remaining values probe the rewriting: unsorted keys, a "<" inside a string, a
    // fraction, a large integer and an exponent.
    Put(settings_file_,
        R"({"mver": 1, "auth_key": "secret-key", "satellite_data": "{\"account\":{\"account_id\":5}}",)"
        R"( "zeta": {"b": 2, "auth_key": "nested", "a": [1, 2.5, "x<y"]}, "app_url": "https://a.example",)"
        R"( "chunk": 131072, "big": 1e21, "gain": 0.1})");
    Put(recordings_ / "2026-12-17_10-00-00" / "recording.json", R"({"id":1})");
    fs::create_directories(recordings_ / "2026-12-17_11-00-00");  // no record: nothing added
    Put(recordings_ / "stray.json", "{}");

    settings_.storage.recordings_folder = recordings_.string();
    // A loopback address until a test puts its own server here, so an upload cannot leave the
    // machine.
    settings_.app_url = "http://127.0.0.1:1";
    log_ = std::make_unique<qv::testing::LogCapture>();
  }
  // Recreating the fixture within a test calls this too, so it must leave nothing behind that
  // would stop SetUp from running again.
  void TearDown() override {
    log_.reset();
    fs::remove_all(root_);
  }

  // The path and settings callbacks capture the fixture and return copies of its current fields:
  // assigning settings_.app_url later affects the next send of an existing reporter.
  // scratch_parent, by contrast, is copied here, so Options() has to be called after SetUp. The
  // clock is shared, so advancing clock_ moves the reporter's time as well.
  ReporterOptions Options() {
    ReporterOptions o;
    o.paths = [this]() -> Result<ReportPaths> { return ReportPaths{logs_, settings_file_}; };
    o.load_settings = [this]() -> Result<RecorderSettings> { return settings_; };
    o.version_info = [] {
      return VersionInfo{.version = "main", .component = "quorvane", .build_date = "2026-12-01T10:00:00",
                         .changeset = std::string(40, 'a'), .msi_version = 102, .package_version = 102};
    };
    o.clock = clock_;
    o.scratch_parent = scratch_parent_;
    return o;
  }

  // Static because googletest builds a new fixture object for each test; a plain member would
  // restart at 0.
  static inline int counter_ = 0;
  fs::path root_, logs_, settings_file_, recordings_, scratch_parent_;
  RecorderSettings settings_;
  // 2026-02-02 14:30:05 local time.
  std::shared_ptr<qv::testing::FakeClock> clock_ = [] {
    // std::tm counts years from 1900 and months from 0, so month 1 is February.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 2;
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    // A negative value lets mktime work out whether daylight saving time applies. As the report's
    // timestamp is local time too, the expected text 20260202_143005 does not depend on the
    // machine's time zone.
    tm.tm_isdst = -1;
    return std::make_shared<qv::testing::FakeClock>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  }();
  // Held by pointer so that TearDown can end the capture and a repeated SetUp can start a new one.
  std::unique_ptr<qv::testing::LogCapture> log_;
};

TEST_F(ReportTest, ArchiveHoldsEachEntryInNameOrder) {
  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(42, "It crashed <again> & again");
  ASSERT_TRUE(report) << report.error().Message();
  fs::path zip = report->ZipPath;
  EXPECT_EQ(zip.filename(), "feedback_42_20260202_143005.zip");
  // The archive lies directly in its scratch folder, which lies directly in the scratch parent.
  EXPECT_EQ(zip.parent_path().parent_path(), scratch_parent_);
  EXPECT_EQ(report->Timestamp, "20260202_143005");
  EXPECT_EQ(report->AccountID, 42);
  EXPECT_EQ(report->ZipSize, static_cast<int64_t>(fs::file_size(zip)));

  auto entries = ReadZip(zip);
  // The list is exact, so it also proves that the decoys from SetUp are left out. Names compare by
  // byte: "." (0x2E) sorts before "_" (0x5F), which puts perf.log ahead of
  // perf_2026-12-17_01-00-00.log.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{
                                "message.txt",
                                "perf.log",
                                "perf_2026-12-17_01-00-00.log",
                                "quorvane.log",
                                "quorvane_2026-12-17_01-00-00.log",
                                "recordings/",
                                "recordings/2026-12-17_10-00-00/",
                                "recordings/2026-12-17_10-00-00/recording.json",
                                "settings.json",
                                "version.json",
                            }));
  std::map<std::string, std::string> want = {
      {"message.txt", "It crashed <again> & again"},
      {"perf.log", "perf log\n"},
      {"perf_2026-12-17_01-00-00.log", "perf log\n"},
      {"quorvane.log", "run log\n"},
      {"quorvane_2026-12-17_01-00-00.log", "run log\n"},
      {"recordings/2026-12-17_10-00-00/recording.json", R"({"id":1})"},
      {"settings.json",
       "{\n"
       "  \"app_url\": \"https://a.example\",\n"
       "  \"big\": 1e+21,\n"
       "  \"chunk\": 131072,\n"
       "  \"gain\": 0.1,\n"
       "  \"mver\": 1,\n"
       "  \"zeta\": {\n"
       "    \"a\": [\n"
       "      1,\n"
       "      2.5,\n"
       "      \"x\\u003cy\"\n"
       "    ],\n"
       "    \"auth_key\": \"nested\",\n"
       "    \"b\": 2\n"
       "  }\n"
       "}"},
      {"version.json",
       "{\n"
       "  \"version\": \"main\",\n"
       "  \"component\": \"quorvane\",\n"
       "  \"build_date\": \"2026-12-01T10:00:00\",\n"
       "  \"changeset\": \"" + std::string(40, 'a') + "\",\n"
       "  \"msi_version\": 102,\n"
       "  \"dmg_version\": 0,\n"
       "  \"deb_version\": 0,\n"
       "  \"package_version\": 102\n"
       "}"},
  };
  for (const auto& e : entries) {
    if (e.name.ends_with("/")) {
      EXPECT_TRUE(e.content.empty()) << e.name;
      EXPECT_EQ(e.unix_mode & S_IFMT, static_cast<zip_uint32_t>(S_IFDIR)) << e.name;
      continue;
    }
    // Looking up a name that is not in the map adds an empty string, so an unexpected entry with
    // content fails here.
    EXPECT_EQ(e.content, want[e.name]) << e.name;
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    struct stat st {};
    // The copies stay in the scratch folder beside the archive under the same relative names. The
    // stored mode and time are compared with those copies, not with the source files.
    ASSERT_EQ(::stat((zip.parent_path() / e.name).c_str(), &st), 0) << e.name;
    EXPECT_EQ(e.unix_mode, S_IFREG | (st.st_mode & 07777)) << e.name;
    // The basic zip time field counts in steps of two seconds, so a file changed at second 5 may
    // read back as second 4.
    EXPECT_LE(std::abs(e.mtime - st.st_mtime), 2) << e.name;
  }
}

// A missing settings file or recordings folder just drops its entries, whereas a missing log
// folder fails the report (see GatheringFailures). An empty message still produces a message.txt,
// and account 0 appears as 0 in the archive's name.
TEST_F(ReportTest, MissingSourcesAndEmptyMessage) {
  fs::remove(settings_file_);
  fs::remove_all(recordings_);
  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(0, "");
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(fs::path(report->ZipPath).filename(), "feedback_0_20260202_143005.zip");
  auto entries = ReadZip(report->ZipPath);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"message.txt", "perf.log", "perf_2026-12-17_01-00-00.log",
                                                      "quorvane.log", "quorvane_2026-12-17_01-00-00.log",
                                                      "version.json"}));
  EXPECT_EQ(entries[0].content, "");
}

TEST_F(ReportTest, NextReportRemovesOnlyThePreviousScratchFolder) {
  // A folder named like the old fixed scratch folder beside the settings file
  // belongs to the user and stays.
  Put(settings_file_.parent_path() / "feedback" / "mine.txt", "keep");
  // An unrelated folder inside the scratch parent must survive as well; the reporter may remove
  // nothing there but its own folders.
  Put(scratch_parent_ / "other" / "x", "keep");
  FeedbackReporter reporter(Options());
  auto first = reporter.GatherFeedbackReport(1, "a");
  ASSERT_TRUE(first);
  fs::path first_folder = reporter.ScratchFolder();
  // Mode 0700: the folder holds logs and settings, so other users get no access.
  EXPECT_EQ(fs::status(first_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // One second later the archive's name ends in 143006 instead of 143005.
  clock_->Advance(std::chrono::seconds(1));
  auto second = reporter.GatherFeedbackReport(1, "b");
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(first->ZipPath));
  EXPECT_FALSE(fs::exists(first_folder));
  EXPECT_TRUE(fs::exists(second->ZipPath));
  EXPECT_EQ(Slurp(settings_file_.parent_path() / "feedback" / "mine.txt"), "keep");
  EXPECT_EQ(Slurp(scratch_parent_ / "other" / "x"), "keep");
}

TEST_F(ReportTest, GatheringFailures) {
  struct Case {
    // Runs after the fixture is rebuilt and before the reporter is made, so a case can damage
    // files, replace a callback or both.
    std::function<void(ReportTest&, ReporterOptions&)> setup;
    std::string want_prefix;
  } cases[] = {
      {[](ReportTest&, ReporterOptions& o) { o.paths = []() -> Result<ReportPaths> { return Fail("failed to get data folder: LOCALAPPDATA environment variable not set"); }; },
       "failed to get data folder: LOCALAPPDATA environment variable not set"},
      {[](ReportTest& t, ReporterOptions&) { Put(t.settings_file_, "{not json"); },
       "failed to copy settings: failed to parse settings: "},
      {[](ReportTest& t, ReporterOptions&) { Put(t.settings_file_, "[1,2]"); },
       "failed to copy settings: failed to parse settings: json: cannot unmarshal array"},
      {[](ReportTest&, ReporterOptions& o) { o.load_settings = []() -> Result<RecorderSettings> { return Fail("boom"); }; },
       "failed to get settings: boom"},
      {[](ReportTest& t, ReporterOptions&) { fs::remove_all(t.logs_); },
       "failed to copy log files: failed to read source directory: "},
  };
  // Each case starts from a fresh tree, because the changes of one case, such as the removed log
  // folder, would otherwise decide the outcome of the next. The order matters: Options() copies
  // scratch_parent_, which SetUp has just changed. The last tree is removed by googletest's own
  // TearDown call.
  for (auto& c : cases) {
    TearDown();
    SetUp();
    auto options = Options();
    c.setup(*this, options);
    FeedbackReporter reporter(options);
    auto r = reporter.GatherFeedbackReport(1, "m");
    ASSERT_FALSE(r) << c.want_prefix;
    // The rest of a message may come from the JSON parser or the operating system, so just the
    // beginning is fixed. The first case also shows that an error from the paths callback passes
    // through without a second prefix.
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
}

// Each text has "key-123" inside a secret value, so one search finds a quoted piece of it. The
// last two texts imitate the parser's own wording within the value: cutting the message at the
// first "'; expected" would stop inside the secret and let the remainder through. The error must
// still begin with the usual prefixes, and the log is searched as well.
TEST_F(ReportTest, DamagedSettingsNeverPutTheKeyIntoTheError) {
  // The parser stops inside the secret value and would quote it.
  const std::string damaged[] = {
      R"({"auth_key": "secret-key-123)",                        // truncated string
      "{\"auth_key\": \"secret\x01key-123\"}",               // control character
      R"({"auth_key": "secret\qkey-123"})",                     // bad escape
      "{\"satellite_data\": \"secret\xff\xfekey-123\"}",      // invalid UTF-8
      R"({"auth_key": "secret-key-123'; expected '}' x" x})",    // text that looks like the parser's tail
      R"({"auth_key": "secret'; expected key-123)",             // ... without the parser's tail
  };
  for (const auto& text : damaged) {
    Put(settings_file_, text);
    FeedbackReporter reporter(Options());
    auto r = reporter.GatherFeedbackReport(1, "m");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Message().starts_with("failed to copy settings: failed to parse settings: json: "))
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find("key-123"), std::string::npos) << r.error().Message();
    EXPECT_EQ(log_->Text().find("key-123"), std::string::npos);
  }
}

TEST_F(ReportTest, LinksAndOddFilesInTheSourcesAreLeftOut) {
  // A link named like a log that leads to the settings file, a known link
  // that leads out of the log folder, a dangling known link, a pipe, and a
  // record that is a link: none of them is copied, and nothing blocks.
  fs::create_symlink(settings_file_, logs_ / "quorvane_x.log");
  fs::remove(logs_ / "perf.log");
  // Resolved from the log folder, this leads to the settings file. The name perf.log is one of the
  // accepted links, so it is the place of the target that keeps it out.
  fs::create_symlink("../conf/settings.json", logs_ / "perf.log");
  fs::remove(logs_ / "quorvane.log");
  fs::create_symlink("quorvane_gone.log", logs_ / "quorvane.log");
  // Opening a pipe for reading normally blocks until a writer appears, so gathering has to look at
  // the file type before it opens the file.
  ASSERT_EQ(::mkfifo((logs_ / "quorvane_pipe.log").c_str(), 0600), 0);
  fs::create_directories(recordings_ / "2026-12-17_12-00-00");
  fs::create_symlink(settings_file_, recordings_ / "2026-12-17_12-00-00" / "recording.json");
  // A back slash in a name is a folder separator inside the archive.
  Put(logs_ / "quorvane\\b.log", "b\n");

  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(1, "m");
  ASSERT_TRUE(report) << report.error().Message();
  auto entries = ReadZip(report->ZipPath);
  // "quorvane\b.log" is listed as quorvane/b.log without a "quorvane/" folder entry, as no such
  // folder exists. The recording folder whose record is a link adds nothing, not even its folder
  // entry.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{
                                "message.txt",
                                "perf_2026-12-17_01-00-00.log",
                                "quorvane/b.log",
                                "quorvane_2026-12-17_01-00-00.log",
                                "recordings/",
                                "recordings/2026-12-17_10-00-00/",
                                "recordings/2026-12-17_10-00-00/recording.json",
                                "settings.json",
                                "version.json",
                            }));
  // The settings file holds secret-key and three links lead to it. A followed link would bring the
  // unfiltered text into the archive under another name.
  for (const auto& e : entries) EXPECT_EQ(e.content.find("secret-key"), std::string::npos) << e.name;
  std::string log = log_->Text();
  EXPECT_NE(log.find("[Feedback] Skipped quorvane.log: its target is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("[Feedback] Skipped perf.log: it leads outside the log folder"), std::string::npos) << log;
  EXPECT_NE(log.find("[Feedback] Skipped quorvane_x.log: a link"), std::string::npos) << log;
  EXPECT_NE(log.find("[Feedback] Skipped quorvane_pipe.log: not a regular file"), std::string::npos) << log;
}

TEST_F(ReportTest, OddNamesAreStoredEscapedAndTheReportGoesOut) {
  struct Case {
    std::string name;     // in the log folder
    std::string stored;   // in the archive
  };
  // Escaped bytes become % and two hex digits. Control characters and invalid UTF-8 are escaped. A
  // back slash is escaped where turning it into "/" would give a ".." or an empty component:
  // "\..\" becomes "%5C..%5C". The last name shows that a "%" in an escaped name becomes %25,
  // which keeps it apart from an escape. The first literal is split because the compiler would
  // otherwise read the "c" of "ctl" as another hex digit.
  const Case cases[] = {
      {"quorvane\x01" "ctl.log", "quorvane%01ctl.log"},
      {"quorvane\xff\xfe.log", "quorvane%FF%FE.log"},
      {"quorvane\xc3\xa9t\xc3\xa9.log", "quorvane\xc3\xa9t\xc3\xa9.log"},  // valid UTF-8 stays
      {"quorvane\\..\\..\\evil.log", "quorvane%5C..%5C..%5Cevil.log"},
      {"quorvane\\\\x%.log", "quorvane%5C%5Cx%25.log"},
  };
  // The content names the expected entry, so a mix-up between two odd files would show.
  for (const auto& c : cases) Put(logs_ / c.name, "odd " + c.stored);
  // Folder names under the recordings go through the same escaping as file names.
  Put(recordings_ / "rec\x02" / "recording.json", R"({"id":2})");
  // The settings file spells the key in another letter case.
  Put(settings_file_, R"({"mver": 1, "Auth_Key": "secret-key", "SATELLITE_DATA": "secret-data"})");

  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(1, "m");
  ASSERT_TRUE(report) << report.error().Message();
  auto entries = ReadZip(report->ZipPath);
  auto names = Names(entries);
  for (const auto& c : cases) {
    auto it = std::find(names.begin(), names.end(), c.stored);
    ASSERT_NE(it, names.end()) << c.stored;
    EXPECT_EQ(entries[static_cast<std::size_t>(it - names.begin())].content, "odd " + c.stored);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "recordings/rec%02/recording.json"), 1);
  // Both secret values contain "secret", so this covers the two keys in their unusual spellings.
  for (const auto& e : entries) EXPECT_EQ(e.content.find("secret"), std::string::npos) << e.name;
  EXPECT_TRUE(log_->Contains("[Feedback] Stored quorvane%5C..%5C..%5Cevil.log under an escaped name"));
  EXPECT_TRUE(log_->Contains("[Feedback] Stored rec%02 under an escaped name"));
}

// A log link whose target has gone costs the report just that entry; gathering still succeeds and
// the other link is kept.
TEST_F(ReportTest, DanglingPerfLinkIsSkipped) {
  fs::remove(logs_ / "perf_2026-12-17_01-00-00.log");  // the run it named was cleaned up
  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(1, "m");
  ASSERT_TRUE(report) << report.error().Message();
  auto names = Names(ReadZip(report->ZipPath));
  EXPECT_EQ(std::count(names.begin(), names.end(), "perf.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "quorvane.log"), 1);
  EXPECT_NE(log_->Text().find("[Feedback] Skipped perf.log: its target is missing (No such file or directory)"),
            std::string::npos)
      << log_->Text();
}

// With 1100 records and a limit of 1024 open files, an archive writer that held its sources open
// until the end would run out of descriptors.
TEST_F(ReportTest, ManyRecordingsUnderTheUsualOpenFileLimit) {
  constexpr int kRecordings = 1100;
  for (int i = 0; i < kRecordings; ++i) {
    Put(recordings_ / fmt::format("r{:04}", i) / "recording.json", fmt::format(R"({{"id":{}}})", i));
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit limited = saved;
  // Lowers just the soft limit, and not above the hard one. The hard limit stays as it was, so the
  // old value can be restored without privileges.
  limited.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  // The reporter lives and dies inside the lambda, and the result is checked after the limit is
  // restored. A failed ASSERT returns from the test at once and would leave later tests with the
  // lower limit if it came first.
  Result<FeedbackReport> report = [&] {
    FeedbackReporter reporter(Options());
    return reporter.GatherFeedbackReport(1, "m");
  }();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(report) << report.error().Message();
  // The reporter is already destroyed here, so this also relies on the archive outliving the
  // reporter that made it.
  auto entries = ReadZip(report->ZipPath);
  // The folder and the record of each, plus the first fixture's recording.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const ZipEntry& e) { return e.name.ends_with("/recording.json"); }),
            kRecordings + 1);
  // In name order r1099 comes last, well past the 1024th file, so its content shows that late
  // entries are written properly.
  auto last = std::find_if(entries.begin(), entries.end(),
                           [](const ZipEntry& e) { return e.name == "recordings/r1099/recording.json"; });
  ASSERT_NE(last, entries.end());
  EXPECT_EQ(last->content, R"({"id":1099})");
}

TEST_F(ReportTest, NewReporterRemovesScratchFoldersOfEarlierRuns) {
  // A process that has ended.
  pid_t dead = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers copied from the test
  // process.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until the child is waited for, its process id remains in use and would look like a running
  // process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  // Creates a folder with a file in it, so removal has to work on folders that are not empty.
  auto folder = [&](std::string name) {
    Put(scratch_parent_ / name / "feedback_1_x.zip", "zip");
    return scratch_parent_ / name;
  };
  // A scratch folder's name carries the id of the process that made it, followed by a
  // random-looking suffix. A name without an id cannot belong to a running process of the current
  // kind, so it counts as left over.
  fs::path old_style = folder("quorvane-feedback-Ab12Cd");
  fs::path ended = folder(fmt::format("quorvane-feedback-{}-Ab12Cd", dead));
  fs::path ours = folder(fmt::format("quorvane-feedback-{}-Ab12Cd", ::getpid()));
  fs::path running = folder("quorvane-feedback-1-Ab12Cd");  // init always runs
  fs::path other = folder("other");
  fs::path target = folder("elsewhere");
  // The link's name carries the ended process's id, but it leads to a folder that must survive:
  // cleaning up must not delete through links.
  fs::create_directory_symlink(target, scratch_parent_ / fmt::format("quorvane-feedback-{}-Link00", dead));

  // Constructing the reporter is enough to trigger the clean-up; nothing has been gathered yet.
  FeedbackReporter reporter(Options());
  EXPECT_FALSE(fs::exists(old_style));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(ours / "feedback_1_x.zip"));
  EXPECT_TRUE(fs::exists(running / "feedback_1_x.zip"));
  EXPECT_TRUE(fs::exists(other / "feedback_1_x.zip"));
  EXPECT_TRUE(fs::exists(target / "feedback_1_x.zip"));

  // Its own folder carries this process's id, so a later reporter keeps it.
  ASSERT_TRUE(reporter.GatherFeedbackReport(1, "m"));
  EXPECT_TRUE(reporter.ScratchFolder().filename().string().starts_with(fmt::format("quorvane-feedback-{}-", ::getpid())));
  FeedbackReporter second(Options());
  EXPECT_TRUE(fs::exists(reporter.ScratchFolder()));
}

// A loopback HTTP server that records the last upload.
class FeedbackServer {
 public:
  // The port is bound before the constructor returns, so URL() is usable at once. The handler runs
  // on the server library's threads and touches the public fields with mu_ held.
  FeedbackServer() {
    // The pattern matches whatever path is posted, so a wrong address is recorded for the test to
    // compare instead of being answered with 404.
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      path = req.path;
      has_auth = req.has_header("Authorization");
      auth = req.get_header_value("Authorization");
      content_type = req.get_header_value("Content-Type");
      files = req.files.size();
      if (req.has_file("file")) file = req.get_file_value("file");
      ++requests;
      cv_.notify_all();
      // The request is recorded before this wait, and waiting gives up mu_, so a test can still
      // use Locked or Release while the answer is held back.
      cv_.wait(lock, [this] { return !hold; });
      res.status = status;
      res.set_content(answer, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening: connections wait in the backlog until the loop runs.
  }
  // The order matters. A handler still held back would keep the server's threads busy, so it is
  // released first; stop then makes the listening loop return, without which join would wait
  // forever.
  ~FeedbackServer() {
    Release();
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Also clears hold for later requests, which are then answered at once.
  void Release() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }
  // Runs f with mu_ held and returns its result by value, so a returned path remains valid after
  // the lock is dropped. f must not call Locked or Release, because std::mutex cannot be locked
  // twice by one thread.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // Guarded by mu_.
  std::string path, auth, content_type, answer;
  // While hold is true, the handler records requests but does not answer them.
  bool has_auth = false, hold = false;
  size_t files = 0;
  // requests counts arrivals including those held back; status is the code of the next answer.
  int requests = 0, status = 200;
  httplib::MultipartFormData file;

 private:
  httplib::Server server_;
  int port_ = 0;
  // Started last in the constructor and joined in the destructor's body, so the members its
  // handlers use, some of them declared below, exist for its whole life.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(ReportTest, UploadSendsTheArchiveAsTheFileFieldAndChecksTheStatus) {
  FeedbackServer server;
  // The trailing slash must not show up in the path: the server expects /api/v0/feedback below.
  settings_.app_url = server.URL() + "/";
  FeedbackReporter reporter(Options());
  auto report = reporter.GatherFeedbackReport(9, "hi");
  ASSERT_TRUE(report);

  ASSERT_TRUE(reporter.SendFeedbackReport(*report, "key-1"));
  server.Locked([&] {
    EXPECT_EQ(server.path, "/api/v0/feedback");
    EXPECT_EQ(server.auth, "Bearer key-1");
    EXPECT_TRUE(server.content_type.starts_with("multipart/form-data; boundary=")) << server.content_type;
    EXPECT_EQ(server.files, 1u);
    EXPECT_EQ(server.file.name, "file");
    EXPECT_EQ(server.file.filename, "feedback_9_20260202_143005.zip");
    EXPECT_EQ(server.file.content_type, "application/octet-stream");
    // The upload must match the archive byte for byte. The archive stays in place after a send, so
    // the same report can be sent repeatedly below.
    EXPECT_EQ(server.file.content, Slurp(report->ZipPath));
    return 0;
  });

  // No key, no header.
  ASSERT_TRUE(reporter.SendFeedbackReport(*report, ""));
  // Checks the header's presence, not its value: an empty Authorization header would also read as
  // an empty string.
  EXPECT_FALSE(server.Locked([&] { return server.has_auth; }));

  // Together with the sends above, this shows 200, 201 and 202 counting as success. 204 is an
  // error although it is a 2xx status, and the answer's body follows the status in the message, so
  // an empty body leaves a trailing space.
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
  } cases[] = {
      {201, "", ""},
      {202, "", ""},
      {204, "", "server returned status 204: "},
      {400, "bad file", "server returned status 400: bad file"},
      {500, "oops", "server returned status 500: oops"},
  };
  for (const auto& c : cases) {
    server.Locked([&] {
      server.status = c.status;
      server.answer = c.body;
      return 0;
    });
    auto st = reporter.SendFeedbackReport(*report, "k");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.status << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }

  // A key that would add header lines is refused before anything is sent.
  int before = server.Locked([&] { return server.requests; });
  // Put into the header as it stands, this key would end the Authorization line and start a second
  // header, X-Evil.
  auto injected = reporter.SendFeedbackReport(*report, "k\r\nX-Evil: 1");
  ASSERT_FALSE(injected);
  EXPECT_EQ(server.Locked([&] { return server.requests; }), before);

  // A doubled trailing slash keeps one of them.
  settings_.app_url = server.URL() + "//";
  // The last case of the loop left the status at 500.
  server.Locked([&] { return server.status = 200; });
  ASSERT_TRUE(reporter.SendFeedbackReport(*report, "k"));
  EXPECT_EQ(server.Locked([&] { return server.path; }), "//api/v0/feedback");
}

TEST_F(ReportTest, UploadFailures) {
  FeedbackServer server;
  settings_.app_url = server.URL();
  auto options = Options();
  // This limits the whole exchange, so a server that accepts the connection and then stays silent
  // still ends the call after about 300 ms.
  options.send_timeout = std::chrono::milliseconds(300);
  FeedbackReporter reporter(options);
  auto report = reporter.GatherFeedbackReport(1, "x");
  ASSERT_TRUE(report);

  // The server never answers within the limit.
  server.Locked([&] { return server.hold = true; });
  auto st = reporter.SendFeedbackReport(*report, "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: Post \"" + server.URL() + "/api/v0/feedback\": "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
  // Lets the handler that is still waiting finish, although its client has given up.
  server.Release();

  FeedbackReport missing = *report;
  // The report is a plain record, so the path can be changed in a copy; the archive is opened at
  // each send.
  missing.ZipPath = (root_ / "nope.zip").string();
  st = reporter.SendFeedbackReport(missing, "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to open zip file: ")) << st.error().Message();

  // Addresses other than web ones fail with the same prefix as network errors.
  settings_.app_url = "file:///etc";
  st = reporter.SendFeedbackReport(*report, "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: ")) << st.error().Message();

  auto options2 = Options();
  options2.load_settings = []() -> Result<RecorderSettings> { return Fail("bad file"); };
  FeedbackReporter broken(options2);
  // This reporter has gathered nothing: sending needs just the record and the settings, so a
  // report may be sent by another reporter than the one that made it.
  EXPECT_EQ(broken.SendFeedbackReport(*report, "k").error().Message(), "failed to get settings: bad file");
}

// The time limit has to cover name lookup too. The lookup is still stuck when the call returns, so
// it cannot be running on the calling thread, and the error names the address as other send errors
// do.
TEST_F(ReportTest, UploadDoesNotWaitForAHangingLookup) {
  qv::testing::HangingDns dns;
  settings_.app_url = fmt::format("http://{}:8080", qv::testing::kHangingHost);
  auto options = Options();
  options.send_timeout = std::chrono::milliseconds(200);
  FeedbackReporter reporter(options);
  auto report = reporter.GatherFeedbackReport(1, "x");
  ASSERT_TRUE(report);
  auto st = reporter.SendFeedbackReport(*report, "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: Post \"" + settings_.app_url)) << st.error().Message();
  EXPECT_EQ(dns.Waiting(), 1);  // returned at the limit while the lookup still hangs
}

// The two dump paths need not exist, as the test looks at their number alone. Marking them as sent
// fails on purpose, to show that this failure is logged as a warning and does not turn a sent
// report into an error.
class FakeDumps : public CrashReportHooks {
 public:
  Result<bool> HasNewCrashReports() override { return true; }
  Result<std::vector<std::string>> GetNewCrashReportFiles() override {
    return std::vector<std::string>{"/d/1.dmp", "/d/2.dmp"};
  }
  Status MarkCrashReportsAsSent() override { return Fail("read-only"); }
};

TEST_F(ReportTest, AutomaticCrashReport) {
  // With the default hooks there are no dumps, so the result is false and a single log line, and
  // nothing is gathered or sent.
  FeedbackReporter none(Options());
  EXPECT_EQ(*none.SendAutoCrashReport(3, "k"), false);
  EXPECT_EQ(log_->Take(), std::vector<std::string>{"[CrashReporter] No new crash reports found"});

  FeedbackServer server;
  settings_.app_url = server.URL();
  auto options = Options();
  options.crash_hooks = std::make_shared<FakeDumps>();
  FeedbackReporter reporter(options);
  auto sent = reporter.SendAutoCrashReport(3, "k");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(*sent);
  fs::path zip = reporter.ScratchFolder() / "feedback_3_20260202_143005.zip";
  auto lines = log_->Take();
  // The line from the first reporter was taken above, so exactly the four lines of this run
  // remain: found, gathered, sent, and the warning.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[CrashReporter] Found 2 new crash report(s), sending automatic report");
  EXPECT_EQ(lines[1], fmt::format("[CrashReporter] Crash report gathered: {} (size: {} bytes)", zip.string(),
                                  fs::file_size(zip)));
  EXPECT_EQ(lines[2], "[CrashReporter] Crash report sent successfully");
  EXPECT_EQ(lines[3], "[CrashReporter] Warning: failed to mark crash reports as sent: read-only");
  auto entries = ReadZip(zip);
  ASSERT_FALSE(entries.empty());
  // message.txt sorts first in the fixture's archive, so entry 0 holds the message; its count
  // comes from the list of dump files.
  EXPECT_EQ(entries[0].content, "Automatic crash report (detected 2 new crash dump(s) on startup)");

  server.Locked([&] { return server.status = 400; });
  auto failed = reporter.SendAutoCrashReport(3, "k");
  ASSERT_FALSE(failed);
  // A failed upload is an error of the whole call, not a false result. The server's answer is
  // empty, which leaves the space at the end.
  EXPECT_EQ(failed.error().Message(), "failed to send crash report: server returned status 400: ");
}

TEST(SanitizeSettingsTest, TopLevelOnlyAndGenericValues) {
  EXPECT_EQ(*SanitizeSettings(R"({"auth_key":"k","satellite_data":"s"})"), "{}");
  // Every spelling the settings reader takes for a secret is removed.
  for (const char* text : {R"({"Auth_Key":"k"})", R"({"AUTH_KEY":"k","auth_key":"k2"})",
                           R"({"Satellite_Data":"s","sAtElLiTe_DaTa":"s2"})"}) {
    EXPECT_EQ(*SanitizeSettings(text), "{}") << text;
  }
  // Keys must match in full: a secret's name with a letter added before or after it is kept.
  EXPECT_EQ(*SanitizeSettings(R"({"auth_keys":"x","xauth_key":"y"})"), "{\n  \"auth_keys\": \"x\",\n  \"xauth_key\": \"y\"\n}");
  // A top-level null passes through unchanged, while other values that are not objects, such as
  // the string below, are refused.
  EXPECT_EQ(*SanitizeSettings("null"), "null");
  // Numbers pass through a 64-bit float: 9007199254740993 is 2^53 + 1, which has no exact float,
  // and becomes 9007199254740992. Empty arrays and objects stay on one line.
  EXPECT_EQ(*SanitizeSettings(R"({"b":{},"a":[],"c":null,"d":9007199254740993})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null,\n  \"d\": 9007199254740992\n}");
  EXPECT_FALSE(SanitizeSettings("\"text\""));
}

// Just the last slash goes, so "//" leaves one behind and gives "//api"; a path such as /base is
// kept in front.
TEST(FeedbackURLTest, TrailingSlashes) {
  EXPECT_EQ(FeedbackURL("https://a.example"), "https://a.example/api/v0/feedback");
  EXPECT_EQ(FeedbackURL("https://a.example/"), "https://a.example/api/v0/feedback");
  EXPECT_EQ(FeedbackURL("https://a.example//"), "https://a.example//api/v0/feedback");
  EXPECT_EQ(FeedbackURL("https://a.example/base"), "https://a.example/base/api/v0/feedback");
}

}  // namespace
}  // namespace qv::common::report
