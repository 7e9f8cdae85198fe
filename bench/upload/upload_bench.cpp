// Upload throughput and CPU cost of one large local file sent over loopback to
// a sink server (a separate process that confirms every chunk and discards
// it): through the whole upload engine (uploader, status sync, file uploader,
// connection manager), beside a bare gRPC client stream that sends the same
// chunks from the same file in the same run. The two alternate round by round
// so that a machine whose load changes meanwhile weighs on both alike; the
// summary gives the medians and the median of each round's ratio.
//
// CPU time is the process's (every thread), which holds the client alone
// since the server runs in its own process; the engine's leaves out the
// benchmark thread that watches for the file's end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "bench/common/fixed_settings.h"
#include "bench/common/report.h"
#include "common/settings.h"
#include "grpc/connection_manager.h"
#include "grpc/protocol.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/uploader.h"
#include "sink_server.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::recorder;

constexpr int64_t kFileSize = 32LL << 20;
constexpr int64_t kChunk = 131072;  // the settings' default chunk size
constexpr int kRounds = 7;
const char* kFileName = "big.wav";

using qv::bench::FixedSettings;

// What every benchmark shares: the source file, the registry, the engine's
// connection and the bare client's channel, all aimed at the sink.
struct World {
  explicit World(const std::string& address) {
    SetLogOutput(std::make_shared<qv::bench::NullLog>());
    std::string pattern = (fs::temp_directory_path() / "qv_upload_bench_XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    source = dir / "source.bin";
    std::string data(kFileSize, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    conn = std::make_shared<qv::grpc::GrpcConnectionManager>(
        qv::grpc::GrpcConfig{.GrpcURL = "http://" + address, .AuthKey = std::string("key")});
    settings = common::NewRecorderSettings();
    settings.storage.recordings_folder = (dir / "recordings").string();
    settings.upload.chunk_size = kChunk;
    recordings = info::NewRecordings(std::make_shared<FixedSettings>(settings));
    if (!recordings->Start()) std::abort();
    bare_stub = qv_recorder::Recorder::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  }
  ~World() {
    recordings->Stop();
    (void)conn->Close();
    bare_stub.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  fs::path source;
  std::shared_ptr<qv::grpc::GrpcConnectionManager> conn;
  common::RecorderSettings settings;
  std::shared_ptr<info::Recordings> recordings;
  std::unique_ptr<qv_recorder::Recorder::Stub> bare_stub;
  int64_t next_id = 1767225600000;
};

// Made and destroyed by main, so no thread of it reaches static destruction.
World* g_world = nullptr;
World& TheWorld() { return *g_world; }

// A finished recording holding one link to the source file.
int64_t NewRecording(World& w) {
  const int64_t id = w.next_id++;
  auto rim = w.recordings->Add(id, {}).value();
  fs::create_hard_link(w.source, rim->GetFolderPath() / kFileName);
  rim->AddFile(info::UploaderFileInfo{kFileName, "audio", 0, "single_source", "merged"});
  rim->UpdateFileSize(kFileName, kFileSize);
  rim->UpdateFrameCount(kFileName, kFileSize / 4);
  rim->SetFileRecordingInProgress(kFileName, false);
  rim->SetEndTime(id + 60000);
  return id;
}

double CpuSeconds(clockid_t which) {
  timespec ts{};
  ::clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Context switches (voluntary and forced) and minor page faults so far, of
// the process or of the calling thread.
struct Switches {
  double switches = 0;
  double faults = 0;
};
Switches Usage(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return {static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw), static_cast<double>(ru.ru_minflt)};
}

bool FileCompleted(World& w, int64_t id) {
  for (const auto& f : w.recordings->Get(id)->GetSnapshot().files) {
    if (f.upload_status == info::UploadStatusCompleted) return true;
  }
  return false;
}

// The engine's CPU time is the process's less what this thread spends
// watching for the end.
void BM_EngineUpload(benchmark::State& state) {
  World& w = TheWorld();
  double cpu = 0;
  Switches usage;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = NewRecording(w);
    auto up = uploader::NewUploader(w.conn, w.recordings, w.settings);
    const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double watcher_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const Switches usage_start = Usage(RUSAGE_SELF);
    const Switches watcher_usage_start = Usage(RUSAGE_THREAD);
    state.ResumeTiming();
    if (!up->StartUpload(id)) {
      state.SkipWithError("StartUpload failed");
      break;
    }
    while (!FileCompleted(w, id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    cpu += (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - watcher_start);
    const Switches usage_end = Usage(RUSAGE_SELF);
    const Switches watcher_usage_end = Usage(RUSAGE_THREAD);
    usage.switches += (usage_end.switches - usage_start.switches) - (watcher_usage_end.switches - watcher_usage_start.switches);
    usage.faults += (usage_end.faults - usage_start.faults) - (watcher_usage_end.faults - watcher_usage_start.faults);
    (void)up->StopUpload();
    up.reset();
    (void)w.recordings->Delete(id);
    state.ResumeTiming();
  }
  state.counters["client_cpu_s"] = cpu;
  state.counters["client_switches"] = usage.switches;
  state.counters["client_faults"] = usage.faults;
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The least a client can do: the initial message, the file's chunks read
// straight into one reused message's bytes field and written from a sending
// thread while this one takes the confirmations, the complete marker once the
// server has confirmed everything.
void BM_BareStream(benchmark::State& state) {
  World& w = TheWorld();
  const int fd = ::open(w.source.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t recording_id = 900000;
  double cpu = 0;
  Switches usage;
  for (auto _ : state) {
    const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const Switches usage_start = Usage(RUSAGE_SELF);
    ::grpc::ClientContext ctx;
    auto stream = w.bare_stub->upload(&ctx);
    qv_recorder::UploadStreamProto first;
    first.mutable_initial()->set_recording_id(recording_id++);
    first.mutable_initial()->set_filename(kFileName);
    stream->Write(first);
    qv_recorder::UploadResponseProto response;
    if (!stream->Read(&response)) {
      state.SkipWithError("no first response");
      break;
    }
    std::thread sender([&] {
      qv_recorder::UploadStreamProto m;
      std::string* data = m.mutable_data();
      for (int64_t pos = 0; pos < kFileSize; pos += kChunk) {
        data->resize(kChunk);
        const ssize_t n = ::pread(fd, data->data(), kChunk, pos);
        if (n <= 0) break;
        data->resize(static_cast<size_t>(n));
        m.set_position(pos);
        m.set_send_timestamp_ms(0);
        if (!stream->Write(m)) break;
      }
    });
    int64_t confirmed = 0;
    while (confirmed < kFileSize && stream->Read(&response)) confirmed = response.confirmed_position();
    sender.join();
    qv_recorder::UploadStreamProto done;
    done.set_complete(true);
    stream->Write(done);
    stream->WritesDone();
    while (stream->Read(&response)) {
    }
    if (!stream->Finish().ok() || confirmed != kFileSize) {
      state.SkipWithError("bare stream failed");
      break;
    }
    cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const Switches usage_end = Usage(RUSAGE_SELF);
    usage.switches += usage_end.switches - usage_start.switches;
    usage.faults += usage_end.faults - usage_start.faults;
  }
  state.counters["client_cpu_s"] = cpu;
  state.counters["client_switches"] = usage.switches;
  state.counters["client_faults"] = usage.faults;
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Rates (MiB/s) and CPU costs (CPU-seconds per GiB) of each round, by
// benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Sample {
    double mib_per_s;
    double cpu_s_per_gib;
    double switches_per_chunk;
    double faults_per_chunk;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double bytes = static_cast<double>(run.iterations) * static_cast<double>(kFileSize);
      auto cpu = run.counters.find("client_cpu_s");
      if (cpu == run.counters.end()) continue;
      const double chunks = bytes / static_cast<double>(kChunk);
      auto counter = [&](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value / chunks;
      };
      samples[run.run_name.function_name].push_back({bytes / (1 << 20) / run.real_accumulated_time,
                                                     cpu->second.value / (bytes / (1 << 30)),
                                                     counter("client_switches"), counter("client_faults")});
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<Sample>> samples;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Forked before any thread exists.
  qv::bench::upload::SinkServerProcess sink;
  if (!sink.Start()) {
    std::fprintf(stderr, "cannot start the sink server\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  g_world = new World(sink.Address());
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_BareStream", BM_BareStream)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark("BM_EngineUpload", BM_EngineUpload)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  const auto& bare = collector.samples["BM_BareStream"];
  const auto& engine = collector.samples["BM_EngineUpload"];
  auto column = [](const std::vector<Collector::Sample>& v, double Collector::Sample::*field) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.*field);
    return out;
  };
  std::vector<double> rate_ratio, cpu_ratio;
  for (size_t i = 0; i < std::min(bare.size(), engine.size()); ++i) {
    rate_ratio.push_back(engine[i].mib_per_s / bare[i].mib_per_s);
    cpu_ratio.push_back(engine[i].cpu_s_per_gib / bare[i].cpu_s_per_gib);
  }
  std::printf("\nUpload of one %lld MiB file over loopback to the sink, %lld KiB chunks, %zu rounds (medians)\n",
              static_cast<long long>(kFileSize >> 20), static_cast<long long>(kChunk >> 10), rate_ratio.size());
  auto row = [&](const char* name, const std::vector<Collector::Sample>& v) {
    std::printf("  %-17s: %8.1f MiB/s  %6.3f CPU-s/GiB  %5.2f switches, %5.2f page faults per chunk\n", name,
                Median(column(v, &Collector::Sample::mib_per_s)), Median(column(v, &Collector::Sample::cpu_s_per_gib)),
                Median(column(v, &Collector::Sample::switches_per_chunk)),
                Median(column(v, &Collector::Sample::faults_per_chunk)));
  };
  row("bare gRPC stream", bare);
  row("upload engine", engine);
  std::printf("  engine / bare    : %8.2f rate   %6.2f CPU per byte\n", Median(rate_ratio), Median(cpu_ratio));
  delete g_world;
  benchmark::Shutdown();
  sink.Stop();
  return 0;
}
