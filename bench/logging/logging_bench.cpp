// One log call on the calling thread.
//
// Both sides format a line with a time stamp, hand a copy to a queue and
// return; a background thread drains the queue into a sink that only counts
// bytes, so the disk plays no part. The "dropped" counter tells how many
// calls found the queue full (a full queue makes a call cheaper, so a run
// with many drops understates the cost).
//
//   QvLogCall          qv::Logf through the FilteredWriter and AsyncWriter
//   QvLogCallShipped   the same plus the remote shipper's per-line work
//   SpdlogAsyncCall    spdlog's asynchronous logger (overrun_oldest), same
//                      message, sink that counts bytes
#include <atomic>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "common/logging.h"
#include "common/remote_log.h"

namespace {

class CountingWriter : public qv::common::Writer {
 public:
  qv::Result<size_t> Write(std::string_view data) override {
    size_t lines = 0;
    for (char c : data) lines += c == '\n';
    lines_.fetch_add(lines, std::memory_order_relaxed);
    return data.size();
  }
  std::atomic<size_t> lines_{0};
};

template <typename Mutex>
class CountingSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  std::atomic<size_t> lines{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    lines.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(formatted.data());
  }
  void flush_() override {}
};

void RunQv(benchmark::State& state, bool shipped) {
  auto sink = std::make_shared<CountingWriter>();
  std::shared_ptr<qv::common::RemoteLogWriter> remote;
  if (shipped) remote = qv::common::NewRemoteLogWriter();
  auto filtered = qv::common::SetupFilteredLoggingAsync(sink, remote);
  int64_t i = 0;
  for (auto _ : state) {
    qv::Logf("[Uploader] Progress: recording {} sent {} bytes", 42, ++i);
  }
  filtered->Stop();
  if (remote) remote->Stop();
  qv::SetLogOutput(nullptr);
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(state.iterations() - static_cast<int64_t>(sink->lines_.load())));
}

void QvLogCall(benchmark::State& state) { RunQv(state, false); }
void QvLogCallShipped(benchmark::State& state) { RunQv(state, true); }

void SpdlogAsyncCall(benchmark::State& state) {
  spdlog::init_thread_pool(qv::common::AsyncWriterBufferSize, 1);
  auto sink = std::make_shared<CountingSink<std::mutex>>();
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  int64_t i = 0;
  for (auto _ : state) {
    logger->info("[Uploader] Progress: recording {} sent {} bytes", 42, ++i);
  }
  logger->flush();
  spdlog::shutdown();  // drains the queue and joins the pool's thread
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(state.iterations() - static_cast<int64_t>(sink->lines.load())));
}

// The parts of QvLogCall: the logger's line formatting, and the hand-off to
// the asynchronous writer alone.
void QvFormatLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    std::string line = qv::FormatLogLine(std::chrono::system_clock::now(),
                                         fmt::format("[Uploader] Progress: recording {} sent {} bytes", 42, ++i));
    benchmark::DoNotOptimize(line.data());
  }
}

void AsyncWriterWrite(benchmark::State& state) {
  auto sink = std::make_shared<CountingWriter>();
  auto writer = qv::common::NewAsyncWriter(sink);
  std::string line = "2026/12/17 01:02:03 [Uploader] Progress: recording 42 sent 123456 bytes\n";
  for (auto _ : state) writer->Write(line);
  writer->Stop();
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(state.iterations() - static_cast<int64_t>(sink->lines_.load())));
}

}  // namespace

BENCHMARK(QvFormatLine);
BENCHMARK(AsyncWriterWrite)->UseRealTime();
BENCHMARK(QvLogCall)->UseRealTime();
BENCHMARK(QvLogCallShipped)->UseRealTime();
BENCHMARK(SpdlogAsyncCall)->UseRealTime();

BENCHMARK_MAIN();
