// The upload of one recording: every file of it, and the recording's status
// on the server.
//
// An uploader owns the recording's status sync, which announces the recording
// and completes it on the server, and an audio priority controller, which
// holds video back while audio lags. No file is streamed before the server has
// given the recording its id; files registered earlier are started together
// when the id arrives. Each file then runs on a task of its own around a file
// uploader. A file whose upload ends with an error is marked "error" and is
// not retried.
//
// The uploader reports the end of its upload (success, or a fatal error)
// through its completion callbacks, in registration order, on one of its own
// tasks and never with one of its locks held. A completion may be reported
// more than once for one recording; every callback tolerates repeats. A
// callback registered after a completion has been reported runs at once (on a
// task of the uploader), so an owner never misses the end of an upload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "grpc/clients.h"
#include "grpc/protocol.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recordings.h"

namespace qv::recorder::uploader {

// Stops the recording now being made. Must return at once; the recording
// session stops the recording on a task of its own.
using StopRecordingCallback = std::function<void()>;

// Told the local id of a recording whose upload has ended.
using CompletedCallback = std::function<void(info::RecordingLocalID)>;

class Uploader {
 public:
  virtual ~Uploader() = default;

  // Starts the upload of one file of the record, or notes it for later while
  // the recording has no server id yet. Errors: "recording not found: %s
  // (timestamp: %d)", "file %s not found in recording info".
  virtual Status AddFile(const std::string& filename) = 0;
  // Appends a completion callback.
  virtual void OnCompleted(CompletedCallback callback) = 0;
  // Sets (replaces) the callback used when a file being recorded stalls.
  // File uploads started from now on report stalls to it.
  virtual void OnStopRecording(StopRecordingCallback callback) = 0;
  // Starts the upload of the recording. Never reports completion on the
  // caller's task. Errors: "recording not found: %s (timestamp: %d)",
  // "failed to start status sync: %w".
  virtual Status StartUpload(info::RecordingLocalID id) = 0;
  // Stops everything of this uploader and waits for its tasks; afterwards no
  // task of it runs and none is started. Always succeeds.
  virtual Status StopUpload() = 0;
  // Blocks until every file task has ended.
  virtual void Wait() = 0;
};

// The upload stream's parameters of one file of a recording with server id
// `recording_id`: "audio", "video" and "image" map to their file types and
// any other type to AUDIO; an empty recognition mode is left out,
// "independent_channels" is sent as such and any other mode as single_source.
qv_recorder::UploadStreamParamsProto BuildUploadStreamParams(int64_t recording_id,
                                                             const info::UploaderFileInfo& file);

// An idle uploader. Every new file upload takes the chunk size and in-flight
// window of `settings.upload`.
std::shared_ptr<Uploader> NewUploader(std::shared_ptr<grpc::GrpcClient> client,
                                      std::shared_ptr<info::Recordings> recordings,
                                      const common::RecorderSettings& settings,
                                      std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::uploader
