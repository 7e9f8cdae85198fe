// The recordings registry's save ticks with kept recordings: a registry holding
// N finished recordings (loaded at start, as after a restart) and one recording
// being recorded. Each iteration moves the fake clock by one tick and waits
// until the tick has passed every record; the counter `writes_per_tick` is the
// number of "recording.json" files written (each one synced to disk) per
// second of the program's time. The variant "changing" also changes one kept
// record per tick (an upload confirming bytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/common/fixed_settings.h"
#include "bench/common/report.h"
#include "common/settings.h"
#include "recorder/info/record_file.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/info/recordings.h"
#include "testing/clock/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::recorder::info;
using namespace std::chrono_literals;

using qv::bench::FixedSettings;

RecordingInfo Finished(int64_t start) {
  RecordingInfo info;
  info.start_time_ms = start;
  info.end_time_ms = start + 3600000;
  info.recording_id = start / 1000;
  info.server_status = std::string(ServerStatusCompleted);
  info.last_updated = start + 3601000;
  info.last_activity_time_ms = start;
  for (const char* name : {"merged.ogg", "screen.mp4"}) {
    RecordingFileInfo file;
    file.info = UploaderFileInfo{name, "audio", start, "independent_channels", "merged"};
    file.file_size = 50 << 20;
    file.bytes_uploaded = 50 << 20;
    file.upload_status = std::string(UploadStatusCompleted);
    info.files.push_back(std::move(file));
  }
  RecomputeStatuses(info, start);
  return info;
}

void BM_RegistryTick(benchmark::State& state) {
  const int kept = static_cast<int>(state.range(0));
  const bool changing = state.range(1) != 0;
  SetLogOutput(std::make_shared<qv::bench::NullLog>());

  std::string pattern = (fs::temp_directory_path() / "qv_registry_bench_XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  auto clock = std::make_shared<qv::testing::FakeClock>();
  const int64_t now = clock->NowUnixMilli();
  common::RecorderSettings settings = common::NewRecorderSettings();
  settings.storage.recordings_folder = (dir / "recordings").string();
  settings.storage.limit_by_days = 14;

  std::vector<int64_t> ids;
  for (int i = 0; i < kept; ++i) {
    const int64_t start = now - 86400000LL + i * 60000LL;  // all within the kept days
    const fs::path folder = dir / "recordings" / Recordings::GetFolderName(start);
    fs::create_directories(folder);
    auto text = EncodeRecordingInfo(Finished(start));
    if (!text || !WriteRecordFile(folder / std::string(RecordingInfoFileName), *text)) std::abort();
    ids.push_back(start);
  }

  {
    auto recordings = NewRecordings(std::make_shared<FixedSettings>(settings), clock);
    if (!recordings->Start()) std::abort();
    // The recording being recorded, registered last: once a tick has written
    // it, the tick has passed every kept record.
    auto live = recordings->Add(now, {}).value();
    live->AddFile(UploaderFileInfo{"merged.ogg", "audio", now, "independent_channels", "merged"});

    auto total_writes = [&] {
      uint64_t sum = live->Writes();
      for (int64_t id : ids) sum += recordings->Get(id)->Writes();
      return sum;
    };
    // Let the start-up saves settle.
    std::this_thread::sleep_for(50ms);
    const uint64_t writes_before = total_writes();
    int64_t uploaded = 0;
    for (auto _ : state) {
      if (changing && !ids.empty()) {
        recordings->Get(ids[0])->UpdateBytesUploaded("merged.ogg", ++uploaded);
      }
      const uint64_t live_before = live->Writes();
      clock->Advance(1s);
      while (live->Writes() == live_before) std::this_thread::yield();
    }
    state.counters["writes_per_tick"] =
        static_cast<double>(total_writes() - writes_before) / static_cast<double>(state.iterations());
    recordings->Stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_RegistryTick)
    ->ArgNames({"kept", "changing"})
    ->Args({0, 0})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
