// Records one session with the real capture engine (PulseAudio) and ffmpeg,
// and prints where the files went. The settings and the recordings folder are
// the program's own (settings.json in the data folder). Without --upload
// nothing is uploaded: the program's background queue sends the recording
// later. With --upload the session streams its files to the recording server
// of the settings (grpc_url, with auth_key) while it records, as the program
// does, and the tool waits up to a minute for the upload to finish.
//
//   record --seconds N [--quiet] [--upload]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "recorder/recording_manager.h"

#include "base/log.h"
#include "common/settings.h"
#include "common/settings_service.h"
#include "grpc/connection_manager.h"

namespace {

// Set by the signal handler and polled by both wait loops in main. It is not cleared, so a Ctrl-C
// that ends the recording also skips the wait for the upload.
std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

class quietLog final : public qv::LogOutput {
 public:
  void WriteLine(std::string_view) override {}
};

int usage() {
  std::fprintf(stderr, "usage: record --seconds N [--quiet] [--upload]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = -1;
  bool quiet = false;
  bool upload = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      // The whole argument must be a number: "10s" stops at the s, and an empty string parses as
      // 0, so both end in usage. A trailing --seconds without a value falls through to the last
      // branch.
      if (!end || *end != '\0' || seconds <= 0) return usage();
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--upload") {
      upload = true;
    } else {
      return usage();
    }
  }
  // Also catches a missing --seconds, which leaves the initial -1.
  if (seconds <= 0) return usage();
  if (quiet) qv::SetLogOutput(std::make_shared<quietLog>());

  auto loaded = qv::common::Get();
  if (!loaded) {
    std::fprintf(stderr, "record: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  auto settings = qv::common::NewSettingsService(*loaded);
  auto recordings = qv::recorder::info::NewRecordings(settings);
  if (auto st = recordings->Start(); !st) {
    std::fprintf(stderr, "record: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Both stay null without --upload. The manager is then given no uploaders, and the upload wait
  // further down is skipped.
  std::shared_ptr<qv::grpc::GrpcConnectionManager> connection;
  std::shared_ptr<qv::recorder::uploader::UploaderManager> uploaders;
  if (upload) {
    const auto current = settings->Get();
    if (current.grpc_url.empty() || current.auth_key.value_or("").empty()) {
      std::fprintf(stderr, "record: --upload needs grpc_url and auth_key in the settings\n");
      // The recordings have already started, so the early exits from here on stop them first.
      recordings->Stop();
      return 1;
    }
    connection = std::make_shared<qv::grpc::GrpcConnectionManager>(
        qv::grpc::GrpcConfig{.GrpcURL = current.grpc_url, .AuthKey = current.auth_key});
    uploaders = std::make_shared<qv::recorder::uploader::UploaderManager>();
    uploaders->Initialize(recordings, connection, current);
  }
  auto bus = std::make_shared<qv::service::eventbus::EventBus>();
  auto manager = qv::recorder::NewRecordingManager(recordings, uploaders, nullptr, settings, bus);

  if (auto st = manager->StartRecording(!upload); !st) {
    std::fprintf(stderr, "record: %s\n", st.error().Message().c_str());
    recordings->Stop();
    return 1;
  }
  const auto id = manager->GetCurrentRecordingID();
  // The crash test parses this line for the id and the folder, and relies on the space after the
  // path.
  std::printf("recording %lld for %ld s into %s (Ctrl-C stops early)\n", static_cast<long long>(id), seconds,
              recordings->GetLocalPath(id).c_str());
  // Output sent to a file is fully buffered, so without the flush a program reading it would not
  // see the line while the recording runs.
  std::fflush(stdout);

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polls every 100 ms and also ends when the manager stops recording by itself. The steady clock
  // keeps changes of the system time from altering the length.
  while (!interrupted && std::chrono::steady_clock::now() < end && manager->IsRecording()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)manager->StopRecording();

  int status = 0;
  if (uploaders) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!interrupted && std::chrono::steady_clock::now() < limit && uploaders->HasActiveUploader()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto rim = recordings->Get(id);
    // Judged by the status saved in the record, not by how the wait ended. An unfinished upload
    // leaves the exit status at 0; a recording without files sets it to 1.
    const bool done = rim && rim->GetSnapshot().server_status == "completed";
    std::printf("%s\n", done ? "uploaded" : "upload unfinished: the program's background queue finishes it");
    (void)uploaders->Shutdown();
    (void)connection->Close();
  }
  if (auto rim = recordings->Get(id)) {
    const auto info = rim->GetSnapshot();
    std::printf("folder: %s\n", rim->GetFolderPath().c_str());
    if (info.files.empty()) {
      std::printf("no device delivered audio: no file was written\n");
      status = 1;
    }
    for (const auto& f : info.files) {
      // Entries without file info have no name to print.
      if (!f.info) continue;
      std::printf("  %s  (%s, %lld bytes%s)\n", f.info->filename.c_str(), f.info->device_name.c_str(),
                  static_cast<long long>(f.file_size), f.upload_status == "error" ? ", failed" : "");
    }
  }
  // Taken down in reverse order of creation: the manager was built on the recordings, and the
  // recordings on the settings.
  manager.reset();
  recordings->Stop();
  settings->Stop();
  return status;
}
