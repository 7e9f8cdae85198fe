/*
 * Exercises the downloader end to end against a local HTTPS server whose replies are scripted to
 * be cut, stalled, oversized or wrongly ranged. The fixture serves 300000 random bytes, describes
 * them in a manifest, and gives the downloader a temporary data folder and the server's
 * certificate file. Tests adjust the replies, the manifest or the files on disk, start a download,
 * mostly through Run, and check the resulting files, the requests the server saw and the log.
 * Downloads run on a fake clock, so retry pauses and the read timeout pass when a test advances
 * it.
 */
#include "service/updater/downloader.h"

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "service/updater/checker.h"
#include "service/updater/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"
#include "testing/https_server/https_server.h"
#include "testing/log_capture/log_capture.h"

namespace qv::service::updater {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadAll;
using test::Sha256Hex;
using test::WriteAll;
using testing::HttpsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are built in declaration order, so server_ and dir_ must stay ahead of downloader_,
// whose options take the certificate file and folder from them.
class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest()
      : body_(RandomBytes(300000, 1)),
        downloader_({.data_folder = dir_.path().string(), .ca_file = server_.CAFile()}) {
    server_.ServeFile("/q.deb", body_);
    manifest_.Version = "2.0.0";
    manifest_.DebVersion = 20000;
    manifest_.DebURL = server_.URL("/q.deb");
    manifest_.DebSize = static_cast<int64_t>(body_.size());
    manifest_.DebSHA256 = Sha256Hex(body_);
  }

  fs::path Package() const { return dir_.path() / "quorvane_update.deb"; }
  fs::path Partial() const { return dir_.path() / "quorvane_update.deb.partial"; }

  // Runs a download on its own thread; whenever it pauses between attempts,
  // the fake clock is moved past the pause.
  Result<std::string> Run(std::stop_token stop = {}, std::function<void()> on_pause = nullptr) {
    auto result = std::async(std::launch::async, [&] {
      return downloader_.Download(Context(clock_, stop), &manifest_, [this](int64_t done, int64_t total) {
        // The callback runs on the download's thread while a test may be reading through Progress,
        // so both sides take mu_.
        std::lock_guard lock(mu_);
        progress_.emplace_back(done, total);
      });
    });
    // This polls in real time, 2 ms at a go, because the download can either finish or come to
    // rest on the fake clock, and both must be noticed.
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (clock_.Waiters() > 0) {
        // The hook runs once, at the first pause seen, and is then cleared. That pass does not
        // advance the clock, so the hook can change the server, move the clock or request a stop
        // while the download is still paused.
        if (on_pause) {
          on_pause();
          on_pause = nullptr;
          continue;
        }
        // The 30 s cap is longer than each of the actual pauses of 2, 4, 8 and 16 s, so a single
        // step ends whichever one is running.
        clock_.Advance(DownloadMaxBackoff);
      }
    }
    return result.get();
  }

  // Returns a copy made under the lock, so a test can walk through it while the download goes on
  // reporting.
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  testing::LogCapture log_;
  testing::FakeClock clock_;
  HttpsServer server_;
  test::TempDir dir_;
  std::string body_;
  VersionManifest manifest_;
  Downloader downloader_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(DownloaderTest, DownloadsVerifiesAndReportsProgress) {
  auto path = Run();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Package().string());
  EXPECT_EQ(downloader_.GetDownloadedFilePath(), Package().string());
  EXPECT_EQ(ReadAll(Package()), body_);
  EXPECT_FALSE(fs::exists(Partial()));
  auto progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{300000, 300000}));
  // Strict growth holds because one attempt runs from byte 0 to the end; starting over would bring
  // the count back down.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_TRUE(log_.Contains("[Downloader] Download attempt 1/5 (offset: 0 bytes)"));
  EXPECT_TRUE(log_.Contains("[Downloader] Download completed: 300000 bytes"));
  EXPECT_THAT(server_.Requests(), ::testing::SizeIs(1));
  // Nothing but the partial's resume record is ever written beside it.
  EXPECT_FALSE(fs::exists(Package().string() + ".json"));
  EXPECT_TRUE(downloader_.VerifyStoredPackage(manifest_));
}

// Each case spoils one field in a copy of the valid manifest and expects the message of the check
// that catches it. The order of checks in Download matters: address present, then https, then
// digest.
TEST_F(DownloaderTest, RefusesUnverifiableOrInsecurePackagesBeforeDownloading) {
  struct Case {
    std::function<void(VersionManifest&)> edit;
    std::string error;
  };
  // The two malformed digests fail for different reasons. A leading space makes 65 characters,
  // while dropping the first digit and adding "g" keeps 64 but includes one that is not
  // hexadecimal.
  for (const Case& c : std::vector<Case>{
           {[](VersionManifest& m) { m.DebURL.clear(); }, "DEB URL is empty"},
           {[&](VersionManifest& m) { m.DebURL = "http://127.0.0.1:9/q.deb"; }, "DEB URL is not https: "},
           {[](VersionManifest& m) { m.DebSHA256.clear(); }, "DEB SHA-256 in manifest is missing or malformed"},
           {[](VersionManifest& m) { m.DebSHA256 = " " + m.DebSHA256; },
            "DEB SHA-256 in manifest is missing or malformed"},
           {[](VersionManifest& m) { m.DebSHA256 = m.DebSHA256.substr(1) + "g"; },
            "DEB SHA-256 in manifest is missing or malformed"},
       }) {
    VersionManifest m = manifest_;
    c.edit(m);
    auto r = downloader_.Download(Context(clock_), &m, nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.error));
  }
  EXPECT_EQ(downloader_.Download(Context(clock_), nullptr, nullptr).error().Message(), "manifest is nil");
  // No request and no partial file show that the refusals come before the network or the disk is
  // touched.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(Partial()));
  // The package itself is never accepted without a digest either.
  WriteAll(Package(), body_);
  VersionManifest no_digest = manifest_;
  no_digest.DebSHA256.clear();
  EXPECT_FALSE(downloader_.VerifyDownload(Package().string(), no_digest));
}

// The first reply breaks off after 100000 bytes and the second is normal, so the download needs
// one retry, which has to ask for the missing part only.
TEST_F(DownloaderTest, ResumesWithRangeAndValidatorAfterACutConnection) {
  server_.SetReplies("/q.deb", {{.cut_after = 100000}, {}});
  auto path = Run();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_THAT(requests[1].range, StartsWith("bytes="));
  // Dropping the six characters of "bytes=" leaves the number, and stoll stops at the dash, so
  // "bytes=65536-" would give 65536. The offset is checked as a range because the client may not
  // have saved all that was sent before the cut.
  int64_t offset = std::stoll(requests[1].range.substr(6));
  EXPECT_GE(offset, 1);
  EXPECT_LE(offset, 100000);
  // The validator comes from the first answer: it was stored in the record and sent back as
  // If-Range on the retry.
  EXPECT_EQ(requests[1].if_range, server_.ETag("/q.deb"));
  EXPECT_TRUE(log_.Contains(fmt::format("[Downloader] Requesting resume from byte {}", offset)));
  EXPECT_TRUE(log_.Contains(fmt::format("[Downloader] Server supports resume, continuing from byte {}", offset)));
  EXPECT_TRUE(log_.Contains("[Downloader] Waiting 2s before retry..."));
  EXPECT_TRUE(log_.Contains(fmt::format("[Downloader] Updated offset for resume: {} bytes (", offset)));
  EXPECT_THAT(log_.Matching("Download attempt 1 failed: "),
              ElementsAre(StartsWith("[Downloader] Download attempt 1 failed: failed to read response: ")));
  // Resuming reports where it starts before the new bytes.
  auto progress = Progress();
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<int64_t, int64_t>{offset, 300000}),
            progress.end());
}

// Covers three answers to a resume request: the whole file with 200, a 416, and a 206 that starts
// at another byte. The first resets the offset within the same answer, while the other two make
// downloadWithResume send a second request from byte 0.
TEST_F(DownloaderTest, StartsOverWhenTheServerCannotResumeFromTheAskedByte) {
  struct Case {
    HttpsServer::RangeMode mode;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           {HttpsServer::RangeMode::kIgnore, "[Downloader] Server doesn't support resume, starting from beginning"},
           {HttpsServer::RangeMode::kRefuse, "[Downloader] Range not satisfiable, starting fresh"},
           {HttpsServer::RangeMode::kWrongStart, "[Downloader] Server answered from another byte"},
       }) {
    SCOPED_TRACE(c.log);
    server_.ServeFile("/q.deb", body_, {{.range = c.mode}, {}});
    // A partial file of this package, with junk that must not survive.
    WriteAll(Partial(), std::string(5000, 'j'));
    // Doubled braces are format escapes for single ones. Address, version and digest match the
    // manifest, so the 5000 junk bytes count as resumable, and the empty validator means no
    // If-Range is sent.
    WriteAll(Partial().string() + ".json",
             fmt::format(R"({{"url":"{}","version":"2.0.0","sha256":"{}","validator":""}})", manifest_.DebURL,
                         manifest_.DebSHA256));
    log_.Clear();
    auto path = Run();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(ReadAll(Package()), body_);
    EXPECT_TRUE(log_.Contains("[Downloader] Found partial download: 5000 bytes already downloaded"));
    EXPECT_TRUE(log_.Contains(c.log));
    // Failure lines start with the same words, so a count of 1 also proves that starting over
    // happened inside the first attempt, with no failure and no pause.
    EXPECT_EQ(log_.Count("[Downloader] Download attempt "), 1);
  }
}

// A 206 to a request without a range is used when it starts at byte 0, as it then holds the file
// from its beginning. One starting at byte 5 is an error and is retried like other bad statuses.
TEST_F(DownloaderTest, UsesUnaskedPartialContentOnlyFromTheFirstByte) {
  server_.ServeFile("/q.deb", body_, {{.unasked_range_from = 0}});
  auto whole = Run();
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);

  server_.ServeFile("/q.deb", body_, {{.unasked_range_from = 5}});
  manifest_.Version = "2.0.1";
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "download failed after all retries: server returned status 206: 206 Partial Content");
  // One request from the first download and five from the attempts of the second.
  EXPECT_EQ(server_.RequestCount("/q.deb"), 6);
}

// The record differs from the manifest only in its version, 1.9.0 against 2.0.0, which is enough
// to drop the partial bytes and send a request without a range.
TEST_F(DownloaderTest, DiscardsAPartialFileOfAnotherPackage) {
  WriteAll(Partial(), std::string(5000, 'j'));
  WriteAll(Partial().string() + ".json",
           fmt::format(R"({{"url":"{}","version":"1.9.0","sha256":"{}","validator":""}})", manifest_.DebURL,
                       manifest_.DebSHA256));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);
  EXPECT_EQ(server_.Requests().at(0).range, "");

  // A partial file with no record at all is not trusted either; one of 0
  // bytes is found but sends no range.
  fs::remove(Package());
  WriteAll(Partial(), "");
  WriteAll(Partial().string() + ".json",
           fmt::format(R"({{"url":"{}","version":"2.0.0","sha256":"{}","validator":""}})", manifest_.DebURL,
                       manifest_.DebSHA256));
  log_.Clear();
  ASSERT_TRUE(Run());
  EXPECT_TRUE(log_.Contains("[Downloader] Found partial download: 0 bytes already downloaded"));
  // The record matches this time, but an empty file gives offset 0, and a Range header is sent
  // only for an offset above 0.
  EXPECT_EQ(server_.Requests().at(1).range, "");
}

TEST_F(DownloaderTest, APackageChangedBetweenAttemptsIsNeverMixed) {
  std::string next = RandomBytes(300000, 2);
  // The manifest already describes the new content while the server still hands out the old, so
  // bytes kept from the first answer would spoil the digest.
  manifest_.DebSHA256 = Sha256Hex(next);
  // The server replaces the file after cutting the first answer; its new
  // validator makes the resumed request get the whole new file.
  server_.SetReplies("/q.deb", {{.cut_after = 100000}, {}});
  auto path = Run({}, [&] {
    server_.SetFileBody("/q.deb", next);
    // The file is swapped before the clock moves, so the retry cannot reach the server while the
    // old content is still there.
    clock_.Advance(DownloadMaxBackoff);
  });
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(Package()), next);

  // A server that ignores If-Range gives mixed bytes: they fail the digest,
  // are deleted, and the package already there stays.
  std::string good = ReadAll(Package());
  std::string third = RandomBytes(300000, 3);
  manifest_.Version = "3.0.0";
  manifest_.DebSHA256 = Sha256Hex(third);
  // With If-Range ignored, the retry gets a 206 from the asked byte. The partial file then holds
  // the start of one body and the end of another, at the full length of 300000, so only the digest
  // can tell.
  server_.ServeFile("/q.deb", next, {{.cut_after = 100000}, {.honour_if_range = false}});
  auto mixed = Run({}, [&] {
    server_.SetFileBody("/q.deb", third);
    clock_.Advance(DownloadMaxBackoff);
  });
  ASSERT_FALSE(mixed);
  // The message has no "download failed after all retries" in front because a digest mismatch ends
  // the download at once instead of using up the remaining attempts.
  EXPECT_THAT(mixed.error().Message(), StartsWith("SHA256 mismatch: expected " + manifest_.DebSHA256 + ", got "));
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_EQ(ReadAll(Package()), good);
}

// The server fails each request with 500, so all attempts are used. Five attempts have four pauses
// between them, each twice as long as the one before, and none after the last.
TEST_F(DownloaderTest, GivesUpAfterFiveAttemptsWithGrowingPauses) {
  server_.ServeFile("/q.deb", body_, {{.status = 500}});
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDownloadFailed));
  EXPECT_EQ(r.error().Message(),
            "download failed after all retries: server returned status 500: 500 Internal Server Error");
  EXPECT_THAT(log_.Matching("before retry"),
              ElementsAre("[Downloader] Waiting 2s before retry...", "[Downloader] Waiting 4s before retry...",
                          "[Downloader] Waiting 8s before retry...", "[Downloader] Waiting 16s before retry..."));
  EXPECT_TRUE(log_.Contains("[Downloader] All 5 attempts failed, removing partial file"));
  EXPECT_EQ(server_.RequestCount("/q.deb"), 5);
  EXPECT_FALSE(fs::exists(Partial()));
}

// The stop is requested during the pause after the cut, which makes the context's Sleep return
// false. Download then returns the cancellation without reaching the clean-up that follows the
// last attempt.
TEST_F(DownloaderTest, CancellingDuringAPauseKeepsThePartialFile) {
  server_.SetReplies("/q.deb", {{.cut_after = 100000}});
  std::stop_source stop;
  auto r = Run(stop.get_token(), [&] { stop.request_stop(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled));
  EXPECT_TRUE(fs::exists(Partial()));
  EXPECT_GT(fs::file_size(Partial()), 0u);
  EXPECT_FALSE(fs::exists(Package()));
}

TEST_F(DownloaderTest, JudgesCompletenessWithoutAStatedLength) {
  server_.ServeFile("/q.deb", body_, {{.no_length = true}});
  // With neither a stated length nor a manifest size the expected total is 0, so the end of the
  // body counts as complete and the digest is the only check.
  manifest_.DebSize = 0;
  auto any_end = Run();
  ASSERT_TRUE(any_end) << any_end.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);

  // A body longer than the manifest's size is incomplete, however it ends.
  manifest_.DebSize = 1000;
  manifest_.Version = "2.0.1";
  server_.ServeFile("/q.deb", body_, {{.no_length = true}});
  auto longer = Run();
  ASSERT_FALSE(longer);
  // Cut off at the first read past the size; that read's bytes are not kept.
  auto failed = log_.Matching("Download attempt 1 failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], StartsWith("[Downloader] Download attempt 1 failed: incomplete download: got "));
  // The count in the middle of the message is left open, since it depends on how many bytes the
  // client had read when the limit was passed.
  EXPECT_THAT(failed[0], ::testing::EndsWith(" bytes, expected 1000"));
  EXPECT_FALSE(fs::exists(Partial()));
}

// The two cases hit different guards: a huge stated length is refused when the head arrives, and a
// body that does not end is stopped while its data is being written.
TEST_F(DownloaderTest, NeverWritesMoreThanTheManifestsSize) {
  struct Case {
    const char* name;
    HttpsServer::Reply reply;
    const char* first_failure;  // the first attempt's error starts so
  };
  const Case cases[] = {
      {"huge stated length", {.claimed_length = 1000000000000000ull},
       "server announced 1000000000000000 bytes from byte 0, more than the package's 300000 bytes"},
      {"endless body", {.endless = true}, "incomplete download: got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    {
      // The second case must not see reports from the first, and the lock is the one the progress
      // callback takes.
      std::lock_guard lock(mu_);
      progress_.clear();
    }
    server_.ServeFile("/q.deb", body_, {c.reply});
    auto r = Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDownloadFailed));
    auto failed = log_.Matching("Download attempt 1 failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr(c.first_failure));
    // One line for each of the five attempts, because both kinds of refusal wrap the same error
    // and delete the partial file each time.
    EXPECT_EQ(log_.Matching("Answer larger than the package, removing partial file").size(), 5u);
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Package()));
    // The limit is checked before the write and the report, so a chunk that would pass 300000 is
    // never reported.
    for (const auto& [done, total] : Progress()) EXPECT_LE(done, manifest_.DebSize);
  }
}

TEST_F(DownloaderTest, ChecksFreeSpaceForWhatIsLeftBeforeDownloading) {
  std::vector<std::string> asked;
  Downloader tight({.data_folder = dir_.path().string(),
                    .ca_file = server_.CAFile(),
                    .free_space = [&](const std::string& folder) -> Result<uint64_t> {
                      asked.push_back(folder);
                      return 299999;
                    }});
  auto r = tight.Download(Context(clock_), &manifest_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("not enough free space for the update: 300000 bytes needed, "
                                             "299999 available in {}", dir_.path().string()));
  EXPECT_THAT(asked, ElementsAre(dir_.path().string()));
  EXPECT_EQ(server_.RequestCount("/q.deb"), 0);

  // Only the part not yet downloaded must fit.
  WriteAll(Partial(), body_.substr(0, 1000));
  WriteAll(Partial().string() + ".json",
           fmt::format(R"({{"url":"{}","version":"2.0.0","sha256":"{}","size":0,"validator":""}})", manifest_.DebURL,
                       manifest_.DebSHA256));
  auto resumed = tight.Download(Context(clock_), &manifest_, nullptr);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);
}

TEST_F(DownloaderTest, ASilentConnectionEndsTheAttemptAfterTheReadTimeout) {
  server_.SetReplies("/q.deb", {{.stall_after = 100000}, {}});
  // Run is not used here, as it moves the clock whenever something waits on it, and this test has
  // to control when the read timeout passes.
  auto result = std::async(std::launch::async, [&] {
    return downloader_.Download(Context(clock_), &manifest_, [this](int64_t done, int64_t total) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(done, total);
    });
  });
  // Once the first bytes are in and the transfer sits silent, a minute passes.
  while (Progress().empty() || Progress().back().first < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The 100000 bytes have been reported by now, but the threads may still be busy. The clock is
  // moved only once they are blocked, so the whole minute falls into the silence.
  ASSERT_TRUE(testing::WaitUntilOtherThreadsBlock());
  clock_.Advance(ReadTimeout);
  ASSERT_TRUE(log_.WaitFor("[Downloader] Waiting 2s before retry..."));
  // Lets the stalled reply go once the client has given up on it; the retry is served by the
  // second, normal reply.
  server_.ReleaseStalls();
  // The log line is written just before the pause begins, so seeing it does not prove that the
  // download is waiting yet. Advancing too early could leave the pause to start after the clock
  // had moved.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(DownloadInitialBackoff);
  auto path = result.get();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(log_.Contains("[Downloader] Download attempt 1 failed: read timeout: no data received for 1m0s"));
  EXPECT_EQ(ReadAll(Package()), body_);
}

// The address in the manifest is https in both halves, so Download's own check passes and only the
// redirect's target differs.
TEST_F(DownloaderTest, FollowsRedirectsOnlyToHttps) {
  server_.Redirect("/latest.deb", server_.URL("/q.deb"));
  manifest_.DebURL = server_.URL("/latest.deb");
  auto path = Run();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);

  // The first half left a package behind, which would defeat the final check that none exists.
  fs::remove(Package());
  server_.Redirect("/plain.deb", "http://127.0.0.1:9/q.deb");
  manifest_.DebURL = server_.URL("/plain.deb");
  auto refused = Run();
  ASSERT_FALSE(refused);
  // The wording "connection failed" is what downloadWithResume uses for a failure before an
  // answer's head was accepted, so the plain address is turned down before any body is taken.
  EXPECT_THAT(log_.Matching("Download attempt 1 failed"),
              ElementsAre(StartsWith("[Downloader] Download attempt 1 failed: connection failed: ")));
  EXPECT_FALSE(fs::exists(Package()));
}

// The manifest goes through the environment's proxy, the package never does.
TEST_F(DownloaderTest, OnlyTheManifestUsesTheEnvironmentsProxy) {
  // Puts the environment back when the test ends, including an early return from a failed ASSERT,
  // so that later tests in the process are not affected.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void Set(const char* name, const char* value) {
      const char* old = getenv(name);
      // An empty optional records that the variable was not set, so the destructor unsets it
      // instead of leaving an empty value.
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~SavedEnv() {
      for (auto& [name, value] : saved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  } env;
  // A proxy that refuses every connection.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, "http://127.0.0.1:9");
  // Exceptions inherited from the machine could let the manifest request go past the proxy and
  // reach the local server, so they are cleared.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, nullptr);

  server_.ServeText("/m.json", R"({"version":"2.0.0","deb_version":20000})");
  Checker checker({.manifest_url = server_.URL("/m.json"), .ca_file = server_.CAFile()});
  auto check = checker.CheckForUpdate(Context(clock_));
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().Message(), StartsWith("failed to fetch manifest: failed to fetch manifest: "));
  // The server saw no request, so the failure comes from the proxy and not from an answer to the
  // manifest request.
  EXPECT_EQ(server_.RequestCount("/m.json"), 0);

  // The same environment is still in force, and the download works because its request turns the
  // proxy off.
  auto path = Run();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(Package()), body_);
}

TEST_F(DownloaderTest, VerificationAcceptsEitherCaseAndDeletesAMismatch) {
  WriteAll(Package(), body_);
  VersionManifest upper = manifest_;
  upper.DebSHA256 = ToLowerAscii(upper.DebSHA256);
  // Only the letters a to f change, since toupper leaves digits alone. The comparison must still
  // succeed because VerifyDownload lower-cases the manifest's digest first.
  for (auto& ch : upper.DebSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(downloader_.VerifyDownload(Package().string(), upper));

  VersionManifest wrong = manifest_;
  wrong.DebSHA256 = Sha256Hex("something else");
  auto st = downloader_.VerifyDownload(Package().string(), wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("SHA256 mismatch: expected {}, got {}", wrong.DebSHA256, manifest_.DebSHA256));
  EXPECT_FALSE(fs::exists(Package()));
  // The mismatch above deleted the file, so even the right manifest now fails, at opening the file
  // instead of at the digest.
  auto missing = downloader_.VerifyDownload(Package().string(), manifest_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("failed to open file for verification: "));
}

TEST_F(DownloaderTest, AStoredPackageIsCheckedOnlyAgainstTheGivenManifest) {
  ASSERT_TRUE(Run());
  // A swapped package with a record beside it that vouches for it: the
  // record is not what the package is checked against.
  const std::string other = RandomBytes(body_.size(), 7);
  WriteAll(Package(), other);
  WriteAll(Package().string() + ".json",
           fmt::format(R"({{"url":"{}","version":"2.0.0","sha256":"{}","size":{},"validator":""}})", manifest_.DebURL,
                       Sha256Hex(other), other.size()));
  auto r = downloader_.VerifyStoredPackage(manifest_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("SHA256 mismatch"));
  EXPECT_FALSE(fs::exists(Package()));
  // The failed check removed the package, so asking again reports a missing file and does not
  // repeat the mismatch.
  EXPECT_THAT(downloader_.VerifyStoredPackage(manifest_).error().Message(), StartsWith("DEB file not found: "));
}

}  // namespace
}  // namespace qv::service::updater
