// The merged pipeline without ffmpeg, in recording-seconds per CPU-second of
// the whole process (every thread: the simulated devices, capture, the
// microphone enhancers, the microphone selector's neural speech detectors,
// automatic gain, the converters, the merger's two tasks, the speech
// indicator and the merged file's writer up to its pipe).
//
// Devices: two microphones and one system-sound source, 48 kHz stereo float,
// on the simulated engine with a hand-stepped clock advanced as fast as the
// pipeline keeps up; the benchmark's thread queues each step's packets. The
// microphones take turns speaking (voice-like sound under a syllable
// envelope, a quiet hiss otherwise), so the selector switches; the system
// sound speaks throughout. ffmpeg's place is taken by
// bench_null_ffmpeg, which drains the merged stream's pipe.
//
//   BM_MergedPipeline/S      S ms of audio per clock step (10: the devices'
//                            own cadence; 20: the merger's, which takes at
//                            most one 20 ms block per tick)
//   BM_CaptureOnly/S         the same devices through the capture facade to a
//                            counting subscriber: what the simulation and the
//                            capture layer cost by themselves
//   BM_LongRecording/M       M minutes of audio through the merged pipeline
//                            (20 ms steps), one pass: the resident size
//                            after the first minute, its peak and its growth;
//                            the heap's live bytes and the free bytes it
//                            keeps, after the first minute and at the end;
//                            and the most the merged stream fell behind the
//                            devices (merged_lag_max_s)
//
// Counters: rec_s (recording seconds), rec_s_per_cpu_s, merged_s (seconds of
// the merged stream that reached the subscribers), problems (log lines that
// show the pipeline or capture misbehaving: restarts, overflows, held
// streams, fatal errors), stuck_steps (steps after which the merged stream
// did not catch up within 1 s), wakeups_per_step (the process's voluntary
// context switches per clock step, every thread's: each is a thread that went
// to sleep and was woken again; the benchmark's own stepping thread counts
// about one or two of them per step).
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "bench/multi_record/sim_rig.h"
#include "recorder/merger/pipeline.h"
#include "recorder/multi_record/multi_audio_recorder.h"
#include "service/eventbus/event_bus.h"
#include "testing/sim_audio/sim_engine.h"

namespace {

using namespace std::chrono_literals;
namespace merger = qv::recorder::merger;

using qv::bench::FrameCounter;
using qv::bench::ProcessCpuSeconds;

constexpr int kRate = qv::bench::SimRig::kRate;
constexpr int kChannels = qv::bench::SimRig::kChannels;
constexpr int kDevices = 3;
constexpr int kTableFrames = 20 * kRate;  // the signals repeat every 20 s

double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The heap's bytes in use and the free bytes it keeps, over every arena.
struct HeapMB {
  double used = 0;
  double kept = 0;
};
HeapMB Heap() {
  const struct mallinfo2 m = ::mallinfo2();
  constexpr double kMB = 1024.0 * 1024.0;
  return {static_cast<double>(m.uordblks + m.hblkhd) / kMB, static_cast<double>(m.fordblks) / kMB};
}

// Drops the log, counting the lines that show the pipeline misbehaving (a
// benchmark that measured restarts or lost audio would mislead). The first
// such line is kept for the report.
class QuietLog : public qv::LogOutput {
 public:
  void WriteLine(std::string_view line) override {
    for (std::string_view bad : {"STALLED", "Compensation", "Buffer read error", "TIMEOUT", "FATAL", "WARNING",
                                 "PANIC", "stalled", "Failed", "overwritten"}) {
      if (line.find(bad) != std::string_view::npos) {
        if (problems.fetch_add(1) == 0) {
          std::lock_guard lock(mu);
          first = std::string(line);
        }
        return;
      }
    }
  }
  void Reset() {
    problems.store(0);
    std::lock_guard lock(mu);
    first.clear();
  }
  std::atomic<int64_t> problems{0};
  std::mutex mu;
  std::string first;
};

// Voice-like sound: a gliding harmonic tone under a syllable envelope.
float Voice(double t, double pitch, uint32_t& noise) {
  const double f0 = pitch + 0.4 * pitch * std::sin(2 * M_PI * 0.5 * t);
  const double syllable = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
  const double phase = 2 * M_PI * f0 * t;
  const double v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase);
  noise = noise * 1664525u + 1013904223u;
  return static_cast<float>(0.25 * syllable * v + 0.003 * ((noise >> 8) / 8388608.0 - 1.0));
}

// 20 s of one device's sound. Microphone 0 speaks in the first 10 s,
// microphone 1 in the second, each with a quiet hiss otherwise; the system
// sound speaks throughout.
std::shared_ptr<const std::vector<float>> MakeTable(int device) {
  auto table = std::make_shared<std::vector<float>>(kTableFrames);
  uint32_t noise = 7u + static_cast<uint32_t>(device);
  for (int i = 0; i < kTableFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool speaking = device == 2 || (device == 0) == (t < 10.0);
    float hiss = 0;
    if (!speaking) {
      noise = noise * 1664525u + 1013904223u;
      hiss = static_cast<float>(0.002 * ((noise >> 8) / 8388608.0 - 1.0));
    }
    (*table)[static_cast<size_t>(i)] = speaking ? Voice(t, device == 2 ? 200.0 : 120.0 + 30.0 * device, noise) : hiss;
  }
  return table;
}

// The tables, built once for every benchmark of the run.
std::shared_ptr<const std::vector<float>> Table(int device) {
  static const std::vector<std::shared_ptr<const std::vector<float>>> tables = [] {
    std::vector<std::shared_ptr<const std::vector<float>>> t;
    for (int i = 0; i < kDevices; ++i) t.push_back(MakeTable(i));
    return t;
  }();
  return tables[static_cast<size_t>(device)];
}

// Two microphones taking turns to speak and one system-sound source that
// speaks throughout.
struct Rig : qv::bench::SimRig {
  Rig() {
    for (int i = 0; i < kDevices; ++i) {
      const bool loop = i == 2;
      AddDevice(std::string(loop ? "{0.0.0.00000000}.speakers-" : "{0.0.1.00000000}.mic-") + std::to_string(i), loop,
                [table = Table(i)](int64_t first, int channels, std::span<float> out) {
                  const auto ch = static_cast<size_t>(channels);
                  const size_t frames = out.size() / ch;
                  auto t = static_cast<size_t>(first % kTableFrames);
                  float* o = out.data();
                  // In runs up to the table's end, each frame on every channel.
                  for (size_t f = 0; f < frames;) {
                    const size_t run = std::min(frames - f, static_cast<size_t>(kTableFrames) - t);
                    const float* src = table->data() + t;
                    if (ch == 2) {
                      for (size_t i = 0; i < run; ++i) o[2 * i] = o[2 * i + 1] = src[i];
                    } else {
                      for (size_t i = 0; i < run; ++i) {
                        for (size_t c = 0; c < ch; ++c) o[i * ch + c] = src[i];
                      }
                    }
                    o += run * ch;
                    f += run;
                    t = (t + run) % static_cast<size_t>(kTableFrames);
                  }
                });
    }
  }
};

// How far the merged stream may be behind the devices before the next step.
constexpr int64_t kMaxLagFrames = 2 * kRate / 50;

// The running merged pipeline's one usual timer wait on the clock: the
// processing lanes' watchdog.
constexpr int kPipelineTimers = 1;

// One merged recording on the rig, into a scratch folder.
class Recording {
 public:
  explicit Recording(Rig& rig) : rig_(rig) {
    char tmpl[] = "/tmp/qv-bench-pipeline-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    merger::PipelineDeps deps;
    deps.clock = rig.clock;
    deps.capture = rig.Capture();
    deps.writer.clock = rig.clock;
    deps.writer.encoder.clock = rig.clock;
    deps.writer.encoder.find_ffmpeg = [] { return qv::Result<std::filesystem::path>(QV_NULL_FFMPEG); };
    deps.signalChecker.clock = rig.clock;
    deps.checkFFmpeg = [] { return qv::Ok(); };
    pipeline_ = merger::NewMergerPipeline(bus_, deps);
  }
  ~Recording() {
    (void)pipeline_->Stop();
    pipeline_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  bool Start() {
    merger::PipelineOptions options;
    options.CodecsType = "opus-vp9";
    if (!pipeline_->Start(folder_ + "/session", nullptr, options)) return false;
    pipeline_->GetMerger()->Subscribe(merged);
    rig_.Settle(*pipeline_->GetRecorder());
    return true;
  }

  // Steps, then waits until the merged stream, which the merger's delivery
  // task hands on after the step, is at most two of the merger's 20 ms
  // blocks further behind the devices than its least lag so far (the
  // pipeline's own latency), and until every periodic task is back at its
  // wait with no bounded wait beyond the usual ones. So the clock never
  // moves while a pass of the processing lane is still running (its
  // watchdog would take a step that spans two moves for a blocked one), nor
  // while the merged file's writer waits out a full pipe: on one busy core
  // the stand-in for ffmpeg may not run for a while, and a clock that kept
  // moving would time that wait out (5 s of simulated time) although no
  // real time passed. A lag that waiting does not cure (the merger produces
  // only when the clock moves) becomes the new least lag after 1 s and
  // counts as a stuck step.
  void Step(qv::Duration step, int64_t& recorded) {
    // The packets that fell due while the clock stood, read first in the
    // processing lane's pass when the clock moves.
    rig_.engine->ProduceDue();
    rig_.clock->Advance(step);
    if (!rig_.clock->BlockUntilIdle(kPipelineTimers)) ++stuck;
    rig_.engine->WaitTaken();
    recorded += static_cast<int64_t>(std::chrono::duration<double>(step).count() * kRate);
    const int64_t lag = recorded - (merged->frames.load() - mark_);
    minLag_ = std::min(minLag_, lag);
    maxLag_ = std::max(maxLag_, lag);
    if (!merged->WaitFor(mark_ + recorded - minLag_ - kMaxLagFrames, std::chrono::seconds(1))) {
      ++stuck;
      minLag_ = recorded - (merged->frames.load() - mark_);
    }
    if (!rig_.clock->BlockUntilIdle(kPipelineTimers)) ++stuck;
  }
  // The most the merged stream was behind the devices right after a step
  // beyond its least lag, in seconds (what the merger and its delivery held).
  double MaxLagSeconds() const { return static_cast<double>(maxLag_ - std::min(minLag_, maxLag_)) / kRate; }
  void Mark() {
    mark_ = merged->frames.load();
    minLag_ = std::numeric_limits<int64_t>::max();
    maxLag_ = 0;
  }

  std::shared_ptr<FrameCounter> merged = std::make_shared<FrameCounter>(2);
  // Steps after which the merged stream did not catch up within 1 s.
  int64_t stuck = 0;

 private:
  int64_t mark_ = 0;
  int64_t maxLag_ = 0;
  int64_t minLag_ = std::numeric_limits<int64_t>::max();
  Rig& rig_;
  std::string folder_;
  std::shared_ptr<qv::service::eventbus::EventBus> bus_ = std::make_shared<qv::service::eventbus::EventBus>();
  std::shared_ptr<merger::MergerPipeline> pipeline_;
};

// Voluntary context switches of every thread of the process so far.
int64_t VoluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

void Report(benchmark::State& state, double recSeconds, double cpu, int64_t mergedFrames, QuietLog& log) {
  state.counters["rec_s"] = recSeconds;
  state.counters["rec_s_per_cpu_s"] = recSeconds / cpu;
  state.counters["merged_s"] = static_cast<double>(mergedFrames) / kRate;
  state.counters["problems"] = static_cast<double>(log.problems.load());
  std::lock_guard lock(log.mu);
  if (!log.first.empty()) std::fprintf(stderr, "first problem: %s\n", log.first.c_str());
}

void BM_MergedPipeline(benchmark::State& state) {
  auto quiet = std::make_shared<QuietLog>();
  auto previous = qv::SetLogOutput(quiet);
  const qv::Duration step = std::chrono::milliseconds(state.range(0));
  Rig rig;
  {
    Recording rec(rig);
    if (!rec.Start()) {
      state.SkipWithError("pipeline did not start");
      qv::SetLogOutput(previous);
      return;
    }
    quiet->Reset();
    rec.Mark();
    const int64_t merged0 = rec.merged->frames.load();
    const double cpu0 = ProcessCpuSeconds();
    const int64_t switches0 = VoluntarySwitches();
    int64_t steps = 0;
    int64_t recorded = 0;
    for (auto _ : state) {
      rec.Step(step, recorded);
      ++steps;
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["wakeups_per_step"] =
        static_cast<double>(VoluntarySwitches() - switches0) / static_cast<double>(std::max<int64_t>(steps, 1));
    Report(state, static_cast<double>(steps) * std::chrono::duration<double>(step).count(), cpu,
           rec.merged->frames.load() - merged0, *quiet);
    state.counters["stuck_steps"] = static_cast<double>(rec.stuck);
  }
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_MergedPipeline)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureOnly(benchmark::State& state) {
  auto quiet = std::make_shared<QuietLog>();
  auto previous = qv::SetLogOutput(quiet);
  const qv::Duration step = std::chrono::milliseconds(state.range(0));
  Rig rig;
  auto facade = qv::bench::StartCounting(state, rig.Capture(), std::make_shared<FrameCounter>(kChannels));
  if (!facade) {
    qv::SetLogOutput(previous);
    return;
  }
  rig.Settle(*facade);
  quiet->Reset();
  const double cpu0 = ProcessCpuSeconds();
  const int64_t switches0 = VoluntarySwitches();
  int64_t steps = 0;
  for (auto _ : state) {
    rig.Step(step, rig.CaptureWaiters());
    ++steps;
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  state.counters["wakeups_per_step"] =
      static_cast<double>(VoluntarySwitches() - switches0) / static_cast<double>(std::max<int64_t>(steps, 1));
  Report(state, static_cast<double>(steps) * std::chrono::duration<double>(step).count(), cpu, 0, *quiet);
  (void)facade->Stop();
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_CaptureOnly)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongRecording(benchmark::State& state) {
  auto quiet = std::make_shared<QuietLog>();
  auto previous = qv::SetLogOutput(quiet);
  const int64_t minutes = state.range(0);
  constexpr qv::Duration kStep = 20ms;
  const int64_t stepsPerMinute = 3000;
  for (auto _ : state) {
    Rig rig;
    Recording rec(rig);
    if (!rec.Start()) {
      state.SkipWithError("pipeline did not start");
      break;
    }
    quiet->Reset();
    rec.Mark();
    int64_t recorded = 0;
    const double rssStart = ResidentMB();
    double rssMinute = 0;
    double rssPeak = 0;
    HeapMB heapMinute;
    const double cpu0 = ProcessCpuSeconds();
    for (int64_t i = 1; i <= minutes * stepsPerMinute; ++i) {
      rec.Step(kStep, recorded);
      if (i % 250 == 0 || i == stepsPerMinute) {
        const double rss = ResidentMB();
        if (i == stepsPerMinute) {
          rssMinute = rss;
          heapMinute = Heap();
        }
        rssPeak = std::max(rssPeak, rss);
      }
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["rss_start_MB"] = rssStart;
    state.counters["rss_1min_MB"] = rssMinute;
    state.counters["rss_peak_MB"] = rssPeak;
    state.counters["rss_end_MB"] = ResidentMB();
    state.counters["growth_after_1min_MB"] = rssPeak - rssMinute;
    // Growth of live data against free memory the heap keeps.
    const HeapMB heapEnd = Heap();
    state.counters["heap_used_1min_MB"] = heapMinute.used;
    state.counters["heap_used_end_MB"] = heapEnd.used;
    state.counters["heap_kept_1min_MB"] = heapMinute.kept;
    state.counters["heap_kept_end_MB"] = heapEnd.kept;
    state.counters["merged_lag_max_s"] = rec.MaxLagSeconds();
    Report(state, static_cast<double>(minutes) * 60.0, cpu, rec.merged->frames.load(), *quiet);
    state.counters["stuck_steps"] = static_cast<double>(rec.stuck);
  }
  qv::SetLogOutput(previous);
}
BENCHMARK(BM_LongRecording)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
