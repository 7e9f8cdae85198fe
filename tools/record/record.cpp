// Records one session with the real capture engine (PulseAudio) and ffmpeg,
// and prints where the files went. The settings and the recordings folder are
// the program's own (settings.json in the data folder); nothing is uploaded,
// the program's background queue sends the recording later.
//
//   record --seconds N [--quiet]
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

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

class quietLog final : public qv::LogOutput {
 public:
  void WriteLine(std::string_view) override {}
};

int usage() {
  std::fprintf(stderr, "usage: record --seconds N [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = -1;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || seconds <= 0) return usage();
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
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
  auto bus = std::make_shared<qv::service::eventbus::EventBus>();
  auto manager = qv::recorder::NewRecordingManager(recordings, nullptr, nullptr, settings, bus);

  if (auto st = manager->StartRecording(true); !st) {
    std::fprintf(stderr, "record: %s\n", st.error().Message().c_str());
    recordings->Stop();
    return 1;
  }
  const auto id = manager->GetCurrentRecordingID();
  std::printf("recording %lld for %ld s into %s (Ctrl-C stops early)\n", static_cast<long long>(id), seconds,
              recordings->GetLocalPath(id).c_str());
  std::fflush(stdout);

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!interrupted && std::chrono::steady_clock::now() < end && manager->IsRecording()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)manager->StopRecording();

  int status = 0;
  if (auto rim = recordings->Get(id)) {
    const auto info = rim->GetSnapshot();
    std::printf("folder: %s\n", rim->GetFolderPath().c_str());
    if (info.files.empty()) {
      std::printf("no device delivered audio: no file was written\n");
      status = 1;
    }
    for (const auto& f : info.files) {
      if (!f.info) continue;
      std::printf("  %s  (%s, %lld bytes%s)\n", f.info->filename.c_str(), f.info->device_name.c_str(),
                  static_cast<long long>(f.file_size), f.upload_status == "error" ? ", failed" : "");
    }
  }
  manager.reset();
  recordings->Stop();
  settings->Stop();
  return status;
}
