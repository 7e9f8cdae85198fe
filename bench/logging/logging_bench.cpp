// One log call on the calling thread.
//
// Both sides format a line with a time stamp, hand a copy to a queue and
// return; a background thread drains the queue into a sink that only counts
// bytes, so the disk plays no part. The figure to read is CPU: the calling
// thread's own CPU time per call, which does not move with the machine's
// load the way wall time does (on a busy machine the background thread waits
// for a core, the queue fills, and calls turn into cheap drops or
// overwrites).
//
// Each benchmark runs with two arguments:
//   /4000  bursts of 4000 calls, each followed (timing paused) by waiting
//          until the background thread has written every line: the queue
//          never fills, no call is dropped, and every burst starts with the
//          background thread asleep, as in a program that logs now and then;
//   /0     one unbroken flood: the queue may fill, and the "dropped" counter
//          tells how many calls found it full (a full queue makes a call
//          cheaper, so a run with many drops understates the cost).
//
//   QvLogCall          qv::Logf through the FilteredWriter and AsyncWriter
//   QvLogCallShipped   the same plus the remote shipper's per-line work
//   SpdlogAsyncCall    spdlog's asynchronous logger (overrun_oldest), same
//                      message, sink that counts bytes
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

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

// Calls `log` state-many times; with a burst length (the benchmark's
// argument), waits after each burst, outside the timing, until `written`
// reports every line so far.
template <typename LogOne, typename Written>
void LogInBursts(benchmark::State& state, LogOne log, Written written) {
  const int64_t burst = state.range(0);
  int64_t sent = 0;
  int64_t in_burst = 0;
  for (auto _ : state) {
    log(++sent);
    if (burst > 0 && ++in_burst == burst) {
      in_burst = 0;
      state.PauseTiming();
      // Bounded, so that a line lost after all cannot hang the run; the
      // "dropped" counter then shows it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (written() < sent && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      state.ResumeTiming();
    }
  }
}

void RunQv(benchmark::State& state, bool shipped) {
  auto sink = std::make_shared<CountingWriter>();
  std::shared_ptr<qv::common::RemoteLogWriter> remote;
  if (shipped) remote = qv::common::NewRemoteLogWriter();
  auto filtered = qv::common::SetupFilteredLoggingAsync(sink, remote);
  LogInBursts(
      state, [](int64_t i) { qv::Logf("[Uploader] Progress: recording {} sent {} bytes", 42, i); },
      [&] { return static_cast<int64_t>(sink->lines_.load()); });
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
  LogInBursts(
      state, [&](int64_t i) { logger->info("[Uploader] Progress: recording {} sent {} bytes", 42, i); },
      [&] { return static_cast<int64_t>(sink->lines.load()); });
  logger->flush();
  spdlog::shutdown();  // drains the queue and joins the pool's thread
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(state.iterations() - static_cast<int64_t>(sink->lines.load())));
}

// The parts of QvLogCall: the logger alone (time stamp, formatting, its
// lock) over an output that drops the line, and the hand-off to the
// asynchronous writer alone (here with a lock of its own; under the logger it
// shares the logger's).
class NullOutput final : public qv::LogOutput {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void QvLoggerFront(benchmark::State& state) {
  qv::SetLogOutput(std::make_shared<NullOutput>());
  int64_t i = 0;
  for (auto _ : state) qv::Logf("[Uploader] Progress: recording {} sent {} bytes", 42, ++i);
  qv::SetLogOutput(nullptr);
}

// The logger alone over sixteen formats in turn, more than a thread keeps
// split, so that most calls read their format anew.
void QvLoggerFrontManyFormats(benchmark::State& state) {
  qv::SetLogOutput(std::make_shared<NullOutput>());
  int64_t i = 0;
  for (auto _ : state) {
    switch (++i % 16) {
      case 0: qv::Logf("[A] {} {}", 1, i); break;
      case 1: qv::Logf("[B] progress {} of {}", 2, i); break;
      case 2: qv::Logf("[C] device {} rate {}", "mic", i); break;
      case 3: qv::Logf("[D] step {} took {} us", 4, i); break;
      case 4: qv::Logf("[E] block {} at {}", 5, i); break;
      case 5: qv::Logf("[F] writer {} queued {}", 6, i); break;
      case 6: qv::Logf("[G] {} frames, {} dropped", 7, i); break;
      case 7: qv::Logf("[H] session {} part {}", 8, i); break;
      case 8: qv::Logf("[I] upload {} sent {} bytes", 9, i); break;
      case 9: qv::Logf("[J] level {} peak {}", 10, i); break;
      case 10: qv::Logf("[K] server {} answered {}", 11, i); break;
      case 11: qv::Logf("[L] file {} size {}", 12, i); break;
      case 12: qv::Logf("[M] merge {} lag {} ms", 13, i); break;
      case 13: qv::Logf("[N] encoder {} pid {}", 14, i); break;
      case 14: qv::Logf("[O] stream {} latency {}", 15, i); break;
      default: qv::Logf("[P] retry {} in {} s", 16, i); break;
    }
  }
  qv::SetLogOutput(nullptr);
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

BENCHMARK(QvLoggerFront);
BENCHMARK(QvLoggerFrontManyFormats);
BENCHMARK(AsyncWriterWrite);
BENCHMARK(QvLogCall)->Arg(4000)->Arg(0);
BENCHMARK(QvLogCallShipped)->Arg(4000)->Arg(0);
BENCHMARK(SpdlogAsyncCall)->Arg(4000)->Arg(0);

BENCHMARK_MAIN();
