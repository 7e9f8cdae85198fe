/*
 * Sorts errors by searching their lower-cased message for known phrases, so wrapping an error in
 * more text does not change its class. The optional overloads treat an empty value as no error and
 * return false.
 */
#include "recorder/uploader/errors.h"

#include <string>
#include <string_view>

#include "base/format.h"

namespace qv::recorder::uploader {
namespace {

// Case-sensitive: the phrases passed in must be lower case, like the text.
bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

const Error& ErrUploadCancelled() {
  static const Error err("context canceled");
  return err;
}

// Paired phrases must both occur, in any order: "recording_id 12 was not found" is fatal,
// "recording_id missing" is not.
bool IsFatalError(const Error& err) {
  const std::string text = ToLowerAscii(err.Message());
  return Has(text, "recording not found") || Has(text, "recording does not exist") ||
         Has(text, "unknown recording") || Has(text, "not found for account") ||
         (Has(text, "recording_id") && Has(text, "not found")) || Has(text, "upload not allowed") ||
         Has(text, "cannot find the file") || Has(text, "no such file or directory") ||
         Has(text, "file not found") || (Has(text, "failed to open file") && Has(text, "specified"));
}

bool IsFatalError(const std::optional<Error>& err) { return err && IsFatalError(*err); }

// Whatever matches here is fatal for IsFatalError too, since both accept "upload not allowed". A
// caller that handles the two differently must ask this one first.
bool IsRecordingAlreadyCompletedError(const Error& err) {
  const std::string text = ToLowerAscii(err.Message());
  return Has(text, "upload not allowed") &&
         (Has(text, "status recordingstatustype.completed") || Has(text, "status recordingstatustype.error") ||
          Has(text, "status recordingstatustype.post_processing"));
}

bool IsRecordingAlreadyCompletedError(const std::optional<Error>& err) {
  return err && IsRecordingAlreadyCompletedError(*err);
}

}  // namespace qv::recorder::uploader
