// Upload throughput of one large local file to the recording test server on
// loopback: through the whole upload engine (uploader, status sync, file
// uploader, connection manager), beside a bare gRPC client stream that sends
// the same chunks from the same file to the same server in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "common/settings.h"
#include "grpc/connection_manager.h"
#include "grpc/protocol.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/uploader.h"
#include "tools/recording_server/recording_server.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::recorder;

constexpr int64_t kFileSize = 32LL << 20;
constexpr int64_t kChunk = 131072;  // the settings' default chunk size
const char* kFileName = "big.wav";

class Quiet : public LogOutput {
 public:
  void WriteLine(std::string_view) override {}
};

class FixedSettings : public common::SettingsProvider {
 public:
  explicit FixedSettings(common::RecorderSettings s) : s_(std::move(s)) {}
  common::RecorderSettings Get() const override { return s_; }

 private:
  common::RecorderSettings s_;
};

// What every benchmark shares: the server, the source file, the registry.
struct World {
  World() {
    SetLogOutput(std::make_shared<Quiet>());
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

    if (!server.Start()) std::abort();
    conn = std::make_shared<qv::grpc::GrpcConnectionManager>(
        qv::grpc::GrpcConfig{.GrpcURL = "http://" + server.Address(), .AuthKey = std::string("key")});
    settings = common::NewRecorderSettings();
    settings.storage.recordings_folder = (dir / "recordings").string();
    settings.upload.chunk_size = kChunk;
    recordings = info::NewRecordings(std::make_shared<FixedSettings>(settings));
    if (!recordings->Start()) std::abort();
  }
  ~World() {
    recordings->Stop();
    (void)conn->Close();
    server.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  fs::path source;
  tools::recording_server::RecordingServer server;
  std::shared_ptr<qv::grpc::GrpcConnectionManager> conn;
  common::RecorderSettings settings;
  std::shared_ptr<info::Recordings> recordings;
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

bool FileCompleted(World& w, int64_t id) {
  for (const auto& f : w.recordings->Get(id)->GetSnapshot().files) {
    if (f.upload_status == info::UploadStatusCompleted) return true;
  }
  return false;
}

void BM_EngineUpload(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = NewRecording(w);
    auto up = uploader::NewUploader(w.conn, w.recordings, w.settings);
    state.ResumeTiming();
    if (!up->StartUpload(id)) {
      state.SkipWithError("StartUpload failed");
      break;
    }
    while (!FileCompleted(w, id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    (void)up->StopUpload();
    w.server.ClearCalls();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The same chunks over a plain stream: initial message, the file's chunks
// read with pread, the complete marker once the server has confirmed all.
void BM_BareStream(benchmark::State& state) {
  World& w = TheWorld();
  auto channel = ::grpc::CreateChannel(w.server.Address(), ::grpc::InsecureChannelCredentials());
  auto stub = qv_recorder::Recorder::NewStub(channel);
  const int fd = ::open(w.source.c_str(), O_RDONLY);
  int64_t recording_id = 900000;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    auto stream = stub->upload(&ctx);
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
      std::string buf(kChunk, '\0');
      for (int64_t pos = 0; pos < kFileSize; pos += kChunk) {
        const ssize_t n = ::pread(fd, buf.data(), kChunk, pos);
        if (n <= 0) break;
        qv_recorder::UploadStreamProto m;
        m.set_data(buf.data(), static_cast<size_t>(n));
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
    state.PauseTiming();
    w.server.ClearCalls();
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EngineUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_world = new World();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double bare = collector.rates["BM_BareStream"];
  const double engine = collector.rates["BM_EngineUpload"];
  std::printf("\nUpload of one %lld MiB file over loopback, %lld KiB chunks\n", static_cast<long long>(kFileSize >> 20),
              static_cast<long long>(kChunk >> 10));
  std::printf("  bare gRPC stream : %8.1f MiB/s\n", bare / (1 << 20));
  std::printf("  upload engine    : %8.1f MiB/s\n", engine / (1 << 20));
  if (bare > 0) std::printf("  engine / bare    : %8.2f\n", engine / bare);
  delete g_world;
  benchmark::Shutdown();
  return 0;
}
