// How the upload engine classifies the errors of the server link.
#pragma once

#include <optional>

#include "base/error.h"

namespace qv::recorder::uploader {

// "context canceled": the uploader (or the attempt) was stopped. Recognise it
// with Error::Is through any wrapping.
const Error& ErrUploadCancelled();

// True when retrying cannot help: the server does not know the recording or
// refuses the upload, or the file is gone. Judged on the lower-cased text of
// the whole error.
bool IsFatalError(const std::optional<Error>& err);
bool IsFatalError(const Error& err);

// True when the server refuses the upload because the recording is already in
// a final status (completed, error or post-processing).
bool IsRecordingAlreadyCompletedError(const std::optional<Error>& err);
bool IsRecordingAlreadyCompletedError(const Error& err);

}  // namespace qv::recorder::uploader
