/*
 * Pins down the error texts that decide whether an upload is retried. Tables of sample messages go
 * through IsFatalError and IsRecordingAlreadyCompletedError, and a last test covers
 * IsUploadingCompleteFatalError from status_sync.h. A changed phrase in the classifiers shows up
 * here as a failing row, named by its text.
 */
#include "recorder/uploader/errors.h"

#include <gtest/gtest.h>

#include "recorder/uploader/status_sync.h"

namespace qv::recorder::uploader {
namespace {

// The rows hold near misses as well as matches. "recording 5 not found for account 9" does not
// contain "recording not found", as the number stands between, and is caught by "not found for
// account". "failed to open file" is fatal with "specified" but not with "permission denied".
TEST(UploadErrorsTest, FatalPhrasesIgnoreCaseAndSurviveWrapping) {
  struct Case {
    const char* text;
    bool fatal;
  };
  const Case cases[] = {
      {"rpc error: code = NotFound desc = Recording Not Found", true},
      {"recording does not exist", true},
      {"unknown recording 17", true},
      {"recording 5 not found for account 9", true},
      {"RECORDING_ID 12 was NOT FOUND", true},
      {"recording_id missing", false},
      {"rpc error: code = PermissionDenied desc = upload not allowed", true},
      {"The system cannot find the file specified.", true},
      {"failed to stat file: stat /x/a.ogg: No such file or directory", true},
      {"file not found after 30s: /x/a.ogg", true},
      {"failed to open file: The process cannot access the file specified", true},
      {"failed to open file: permission denied", false},
      {"rpc error: code = DeadlineExceeded desc = timeout: deadline exceeded", false},
      {"rpc error: code = Unavailable desc = connection error: refused", false},
      {"upload stalled: no confirmations for 30s (inFlight=5)", false},
      {"position rollback: 300000 -> 100", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFatalError(Error(c.text)), c.fatal) << c.text;
    // The same text behind a prefix must give the same answer, for the non-fatal rows too.
    EXPECT_EQ(IsFatalError(Error::Wrap("failed to receive initial position", Error(c.text))), c.fatal) << c.text;
  }
  EXPECT_FALSE(IsFatalError(std::optional<Error>()));
}

// Either half alone is not enough: a refusal in status UPLOADING is no final status, and COMPLETED
// without the refusal is no refusal.
TEST(UploadErrorsTest, AlreadyCompletedNeedsTheRefusalAndAFinalStatus) {
  struct Case {
    const char* text;
    bool completed;
  };
  const Case cases[] = {
      {"upload not allowed: recording in status RecordingStatusType.COMPLETED", true},
      {"Upload Not Allowed (status recordingstatustype.error)", true},
      {"upload not allowed, status RecordingStatusType.POST_PROCESSING", true},
      {"upload not allowed, status RecordingStatusType.UPLOADING", false},
      {"status RecordingStatusType.COMPLETED", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRecordingAlreadyCompletedError(Error(c.text)), c.completed) << c.text;
  EXPECT_FALSE(IsRecordingAlreadyCompletedError(std::optional<Error>()));
}

// The first two messages both speak of completing from some status; only the one that also says
// "expected uploading" is fatal. The unknown account is fatal by itself, and a refused connection
// is not.
TEST(UploadErrorsTest, UploadingCompleteFatalNeedsBothPhrasesOrAnUnknownAccount) {
  EXPECT_TRUE(IsUploadingCompleteFatalError(
      Error("Cannot complete uploading from status COMPLETED, EXPECTED UPLOADING")));
  EXPECT_FALSE(IsUploadingCompleteFatalError(Error("cannot complete uploading from status RECORDING")));
  EXPECT_TRUE(IsUploadingCompleteFatalError(Error("recording 3 not found for account 4")));
  EXPECT_FALSE(IsUploadingCompleteFatalError(Error("connection error: refused")));
}

}  // namespace
}  // namespace qv::recorder::uploader
