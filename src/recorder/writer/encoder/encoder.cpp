#include "recorder/writer/encoder/encoder.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace qv::recorder::writer::encoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static_assert(std::endian::native == std::endian::little,
              "ffmpeg reads f32le: the samples' bytes are written as they lie in memory");

constexpr Duration kWriteLimit = 5s;
constexpr Duration kWatchdogTick = 1s;
constexpr Duration kStallLimit = 30s;
constexpr Duration kDefaultCloseLimit = 15s;
constexpr Duration kFailedCloseLimit = 1s;
// After a SIGKILL the exit is a matter of the kernel tearing the process
// down; this only bounds a machine in trouble.
constexpr Duration kAfterKillLimit = 5s;
// How long the close lets the error-output reader drain what ffmpeg wrote
// before it exited.
constexpr Duration kStderrDrainLimit = 2s;
constexpr size_t kStderrPiece = 4096;

std::vector<std::string> CodecArgs(std::string_view codec) {
  if (codec == CodecAAC) {
    return {"-c:a", "aac", "-b:a", "128k", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
            "-frag_duration", "500000", "-f", "mp4"};
  }
  if (codec == CodecOpus) {
    return {"-c:a", "libopus", "-b:a", "128k", "-application", "audio", "-vbr", "on",
            "-frame_duration", "20", "-f", "ogg", "-page_duration", "300000"};
  }
  return {"-c:a", "flac", "-compression_level", "5", "-f", "flac"};
}

// The layout without a bass channel for `channels` full-band channels, where
// the codec takes one; none for mono and stereo (ffmpeg's own reading is
// right) and where the codec stores channels without a layout.
std::optional<std::string_view> InputLayout(std::string_view codec, int channels) {
  switch (channels) {
    case 3: return "3.0";
    case 4: return "quad";
    case 5: return "5.0";
    default: break;
  }
  // FLAC knows no such layouts of 6 to 8 channels and Opus codes them as
  // discrete channels; AAC does take them.
  if (codec != CodecAAC) return std::nullopt;
  switch (channels) {
    case 6: return "6.0";
    case 7: return "7.0";
    case 8: return "octagonal";
    default: return std::nullopt;
  }
}

std::string LogTagOf(std::string_view codec) {
  if (codec == CodecAAC) return "AacEncoder";
  if (codec == CodecOpus) return "OpusEncoder";
  return "FlacEncoder";
}

// Memory of the encoder's own whose pages go into ffmpeg's input pipe by
// reference instead of being copied into it: on a virtual machine the
// kernel's copy of a batch from our memory into fresh pipe pages costs
// several times what handing over the pages does. A batch is copied into the
// next of a few slots and that slot is spliced into the pipe. A slot is used
// again only once ffmpeg has read every byte of it (the bytes sent so far,
// spliced or written, less those the pipe still holds), so ffmpeg reads the
// very bytes it was given. What is not spliced (no free slot, a full pipe, a
// batch larger than a slot) is written by copy, after the spliced part.
class SplicedInput {
 public:
  static constexpr size_t kSlots = 4;

  // Slots of `slot_bytes`, rounded up to whole pages; none on failure.
  static std::unique_ptr<SplicedInput> New(size_t slot_bytes) {
    if (slot_bytes == 0) return nullptr;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    slot_bytes = (slot_bytes + page - 1) / page * page;
    void* mem = ::mmap(nullptr, slot_bytes * kSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    // A child started meanwhile gets none of it (nor do our pages turn
    // copy-on-write under the pipe).
    (void)::madvise(mem, slot_bytes * kSlots, MADV_DONTFORK);
    return std::unique_ptr<SplicedInput>(new SplicedInput(static_cast<std::byte*>(mem), slot_bytes));
  }

  // The pipe holds references to the pages it still has: they outlive this.
  ~SplicedInput() { ::munmap(mem_, slot_bytes_ * kSlots); }

  // Splices what it can of the start of `data`, `sent` bytes having gone
  // into the pipe before; the number of bytes taken (0: the next slot is
  // still being read, or the batch does not fit one).
  Result<size_t> Splice(Process& proc, std::span<const std::byte> data, uint64_t sent) {
    if (data.size() > slot_bytes_) return size_t{0};
    Slot& slot = slots_[next_];
    if (slot.end > read_) {
      auto unread = proc.StdinUnread();
      if (!unread) return std::unexpected(unread.error());
      read_ = sent - *unread;
      if (slot.end > read_) return size_t{0};
    }
    std::byte* at = mem_ + next_ * slot_bytes_;
    std::memcpy(at, data.data(), data.size());
    auto taken = proc.TrySpliceStdin({at, data.size()});
    if (!taken) return taken;
    if (*taken > 0) {
      slot.end = sent + *taken;
      next_ = (next_ + 1) % kSlots;
    }
    return taken;
  }

 private:
  struct Slot {
    uint64_t end = 0;  // the input's length once the slot's bytes are in
  };

  SplicedInput(std::byte* mem, size_t slot_bytes) : mem_(mem), slot_bytes_(slot_bytes) {}

  std::byte* const mem_;
  const size_t slot_bytes_;
  std::array<Slot, kSlots> slots_{};
  size_t next_ = 0;
  uint64_t read_ = 0;  // bytes of the input ffmpeg had read when last looked at
};

// One block's remainder handed to the writing thread when the pipe was full.
struct WriteJob {
  std::vector<std::byte> data;
  std::stop_source done;
  std::optional<Error> error;  // set before `done` is triggered
};

class FFmpegEncoder final : public EncoderWithFatalCallback {
 public:
  FFmpegEncoder(std::string codec, int channels, int sample_rate, fs::path output_path, EncoderEnv env)
      : codec_(std::move(codec)),
        sample_rate_(sample_rate),
        channels_(channels),
        output_path_(std::move(output_path)),
        log_tag_(LogTagOf(codec_)),
        clock_(env.clock ? std::move(env.clock) : SystemClock()),
        find_ffmpeg_(env.find_ffmpeg ? std::move(env.find_ffmpeg) : FindFFmpeg) {}

  ~FFmpegEncoder() override {
    // A close has normally run; this only makes sure nothing outlives us.
    if (proc_) proc_->Kill();
    StopThreads();
  }

  void SetOnFatalError(EncoderFatalErrorCallback callback) override {
    std::lock_guard lock(mu_);
    on_fatal_error_ = std::move(callback);
  }

  Status Close() override { return CloseWithTimeout(Duration::zero()); }

  Status Encode(std::span<const float> samples) override { return EncodeRest(samples, 0); }

  Result<size_t> EncodeNow(std::span<const float> samples) override {
    if (samples.empty()) return size_t{0};
    if (failed_.load()) return Fail(ErrEncoderFailed());
    if (!started_) return size_t{0};
    return WriteNow(std::as_bytes(samples));
  }

  Status EncodeRest(std::span<const float> samples, size_t taken) override {
    auto bytes = std::as_bytes(samples);
    if (taken >= bytes.size()) return Ok();
    if (failed_.load()) return Fail(ErrEncoderFailed());
    if (!started_) {
      if (auto st = StartProcess(); !st) return st;
    }
    bytes = bytes.subspan(taken);
    auto now = WriteNow(bytes);
    if (!now) return Fail(now.error());
    if (*now == bytes.size()) return Ok();
    return WriteRestBounded(bytes.subspan(*now));
  }

  Status CloseWithTimeout(Duration timeout) override {
    if (!started_ || !proc_) return Ok();
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();

    Duration limit = timeout <= Duration::zero() ? kDefaultCloseLimit : timeout;
    const bool failed = failed_.load();
    if (failed && limit > kFailedCloseLimit) {
      Logf("[{}] Encoder already failed, using minimal timeout {}", log_tag_, FormatDuration(kFailedCloseLimit));
      limit = kFailedCloseLimit;
    }
    if (failed) {
      Logf("[{}] Ensuring stalled ffmpeg is killed before stdin.Close", log_tag_);
      proc_->Kill();
    }
    // Closing our end never blocks: a write still waiting on a full pipe is
    // woken and fails.
    proc_->CloseStdin();

    Status result = Ok();
    if (auto exit = proc_->WaitFor(*clock_, limit)) {
      if (!exit->Success()) {
        if (!failed_.load()) Logf("[{}] ffmpeg exit error: {}", log_tag_, exit->Text());
        result = Fail(exit->Text());
      } else {
        Logf("[{}] ffmpeg exited successfully", log_tag_);
      }
    } else {
      Logf("[{}] ffmpeg didn't exit in {}, force killing", log_tag_, FormatDuration(limit));
      proc_->Kill();
      proc_->WaitFor(*SystemClock(), kAfterKillLimit);
      result = Failf("ffmpeg did not exit within {} and was killed: {} may be incomplete", FormatDuration(limit),
                     output_path_.filename().string());
    }

    // Let the reader log what ffmpeg wrote before it ended, then end it.
    {
      auto timer = SystemClock()->NewTimer(kStderrDrainLimit);
      timer->Wait(stderr_done_.get_token());
    }
    proc_->CloseStderr();
    StopThreads();
    proc_.reset();  // collects the process
    return result;
  }

 private:
  Status StartProcess() {
    auto program = find_ffmpeg_();
    if (program) {
      auto proc = StartFFmpeg(*program, FFmpegArgs(codec_, channels_, sample_rate_, output_path_));
      if (proc) {
        proc_ = std::move(*proc);
      } else {
        program = std::unexpected(proc.error());
      }
    }
    if (!program) {
      // Not worth a retry at every block: a missing or unusable ffmpeg stays
      // so for this file.
      Logf("[{}] Failed to start ffmpeg: {}", log_tag_, program.error());
      MarkFailed("failed to start ffmpeg: " + program.error().Message());
      return Fail(program.error());
    }
    started_ = true;
    // Room for a batch (100 ms) and some more in each slot.
    spliced_ = SplicedInput::New(static_cast<size_t>(std::max(sample_rate_, 0)) *
                                 static_cast<size_t>(std::max(channels_, 0)) * sizeof(float) / 5);
    last_file_size_ = 0;
    last_growth_time_ = clock_->Monotonic();
    auto ticker = clock_->NewTicker(kWatchdogTick);
    stderr_reader_ = std::jthread([this](std::stop_token) {
      NameThisThread("qv-ff-stderr");
      RunGuarded("[PANIC] ffmpeg stderr reader: ", [&] { ReadStderr(); });
    });
    writer_ = std::jthread([this](std::stop_token stop) {
      NameThisThread("qv-ff-stdin");
      RunWriter(stop);
    });
    watchdog_ = std::jthread([this, t = std::move(ticker)](std::stop_token stop) mutable {
      NameThisThread("qv-ff-watch");
      RunGuarded("[PANIC] ffmpeg watchdog: ", [&] { RunWatchdog(stop, *t); });
    });
    Logf("[{}] Started ffmpeg process (pid={}), output: {}", log_tag_, proc_->Pid(), output_path_.string());
    return Ok();
  }

  // Puts what the pipe takes at once of `bytes` into it, spliced where it
  // can, copied otherwise; the bytes taken.
  Result<size_t> WriteNow(std::span<const std::byte> bytes) {
    size_t done = 0;
    if (spliced_ && !splice_off_) {
      auto spliced = spliced_->Splice(*proc_, bytes, sent_);
      if (!spliced && spliced.error().Message().starts_with("vmsplice:")) {
        // Not allowed here: copies from now on. What was spliced stays valid.
        Logf("[{}] Writing ffmpeg's input by copy: {}", log_tag_, spliced.error().Message());
        splice_off_ = true;
        spliced = size_t{0};
      }
      if (!spliced) {
        MarkFailed("stdin write error: " + spliced.error().Message());
        return std::unexpected(spliced.error());
      }
      sent_ += *spliced;
      done = *spliced;
      if (done == bytes.size()) return done;
    }
    auto taken = proc_->TryWriteStdin(bytes.subspan(done));
    if (!taken) {
      MarkFailed("stdin write error: " + taken.error().Message());
      return std::unexpected(taken.error());
    }
    sent_ += *taken;
    return done + *taken;
  }

  // The pipe was full: the rest goes to the writing thread, and we wait for
  // it at most 5 s on the clock.
  Status WriteRestBounded(std::span<const std::byte> rest) {
    auto job = std::make_shared<WriteJob>();
    job->data.assign(rest.begin(), rest.end());
    {
      std::lock_guard lock(job_mu_);
      job_ = job;
    }
    job_cv_.notify_one();
    auto timer = clock_->NewTimer(kWriteLimit);
    if (timer->Wait(job->done.get_token())) {
      MarkFailed("stdin write timeout (pipe blocked for 5s)");
      return Fail(ErrEncoderFailed());
    }
    std::optional<Error> error;
    {
      std::lock_guard lock(job_mu_);
      error = job->error;
    }
    if (error) {
      MarkFailed("stdin write error: " + error->Message());
      return Fail(*error);
    }
    sent_ += rest.size();
    return Ok();
  }

  void RunWriter(std::stop_token stop) {
    while (true) {
      std::shared_ptr<WriteJob> job;
      {
        std::unique_lock lock(job_mu_);
        if (!job_cv_.wait(lock, stop, [&] { return job_ != nullptr; })) return;
        job = std::move(job_);
        job_.reset();
      }
      Status st = proc_->WriteStdin(job->data);
      {
        std::lock_guard lock(job_mu_);
        if (!st) job->error = st.error();
      }
      job->done.request_stop();
    }
  }

  void RunWatchdog(std::stop_token stop, Ticker& ticker) {
    while (ticker.Wait(stop)) {
      if (failed_.load()) return;
      if (proc_->Exited()) {
        MarkFailed("ffmpeg process died unexpectedly");
        return;
      }
      struct stat st {};
      if (::stat(output_path_.c_str(), &st) != 0) continue;  // not there yet: never a stall
      const int64_t size = st.st_size;
      const Duration now = clock_->Monotonic();
      if (size > last_file_size_) {
        last_file_size_ = size;
        last_growth_time_ = now;
      } else if (now - last_growth_time_ >= kStallLimit) {
        MarkFailed("output file not growing for 30 seconds - ffmpeg stalled");
        return;
      }
    }
  }

  void ReadStderr() {
    std::string pending;
    char piece[kStderrPiece];
    while (true) {
      auto n = proc_->ReadStderr(piece);
      if (!n || *n == 0) break;
      pending.append(piece, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Logf("[{}] STDERR: {}", log_tag_, std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) Logf("[{}] STDERR: {}", log_tag_, pending);
    stderr_done_.request_stop();
  }

  void MarkFailed(const std::string& reason) {
    int expected = 0;
    if (!failed_.compare_exchange_strong(expected, 1)) return;
    EncoderFatalErrorCallback callback;
    {
      std::lock_guard lock(mu_);
      fail_reason_ = reason;
      callback = on_fatal_error_;
    }
    Logf("[{}] FATAL: {}", log_tag_, reason);
    if (started_) {
      Logf("[{}] Killing ffmpeg process immediately due to fatal error", log_tag_);
      proc_->Kill();
    }
    if (callback) callback(Error(reason));
  }

  void StopThreads() {
    for (std::jthread* t : {&watchdog_, &writer_}) {
      t->request_stop();
      if (t->joinable()) t->join();
    }
    if (stderr_reader_.joinable()) {
      if (proc_) proc_->CloseStderr();
      stderr_reader_.join();
    }
  }

  const std::string codec_;
  const int sample_rate_;
  const int channels_;
  const fs::path output_path_;
  const std::string log_tag_;
  const std::shared_ptr<Clock> clock_;
  const std::function<Result<fs::path>()> find_ffmpeg_;

  // Set by the (single) encoding thread before any other thread exists.
  std::unique_ptr<Process> proc_;
  bool started_ = false;
  // The encoding thread's own.
  std::unique_ptr<SplicedInput> spliced_;
  bool splice_off_ = false;
  uint64_t sent_ = 0;  // bytes of input that went into the pipe

  // The watchdog's own.
  int64_t last_file_size_ = 0;
  Duration last_growth_time_{};

  std::atomic<int> failed_{0};
  std::mutex mu_;  // fail_reason_, on_fatal_error_
  std::string fail_reason_;
  EncoderFatalErrorCallback on_fatal_error_;

  std::mutex job_mu_;
  std::condition_variable_any job_cv_;
  std::shared_ptr<WriteJob> job_;

  std::stop_source stderr_done_;
  std::jthread stderr_reader_;
  std::jthread writer_;
  std::jthread watchdog_;
};

}  // namespace

const Error& ErrEncoderFailed() {
  static const Error err("encoder failed");
  return err;
}

std::vector<std::string> FFmpegArgs(std::string_view codec, int channels, int sample_rate,
                                    const fs::path& output_path) {
  // The input's format is given in full, so ffmpeg need not look ahead into
  // it: by default it would hold the first second or so of audio before it
  // writes anything, audio that a crash would lose and that a short device
  // would never get a file for.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0",
                                   "-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels),
                                   "-i", "pipe:0"};
  // More than two channels: left alone, ffmpeg reads 3, 6, 7 and 8 channels
  // as layouts with a bass channel, which the encoders cut down to the bass
  // band or drop. A device's channels are all full-band signals, so they are
  // named as a layout without one; Opus with five or more channels codes each
  // channel on its own (mapping family 255), in the device's order.
  if (auto layout = InputLayout(codec, channels)) {
    args.insert(args.end() - 2, {"-ch_layout", std::string(*layout)});
  }
  for (auto& a : CodecArgs(codec)) args.push_back(std::move(a));
  if (codec == CodecOpus && channels >= 5) args.insert(args.end(), {"-mapping_family", "255"});
  args.insert(args.end(), {"-flush_packets", "1", "-y", output_path.string()});
  return args;
}

Result<fs::path> FindFFmpegIn(const std::optional<fs::path>& exe_dir, std::string_view search_path) {
  if (exe_dir) {
    const fs::path local = *exe_dir / "ffmpeg";
    if (IsExecutableFile(local)) {
      Logf("[Encoder] Using local ffmpeg: {}", local.string());
      return local;
    }
  }
  if (auto found = FindExecutable("ffmpeg", search_path)) {
    Log("[Encoder] Using system ffmpeg from PATH");
    return *found;
  }
  return Failf("ffmpeg not found: no executable {}, nor one on PATH ({})",
               exe_dir ? (*exe_dir / "ffmpeg").string() : std::string("ffmpeg beside the program"), search_path);
}

Result<fs::path> FindFFmpeg() {
  auto dir = ExecutableDir();
  const char* path = std::getenv("PATH");
  return FindFFmpegIn(dir ? std::optional<fs::path>(*dir) : std::nullopt, path ? path : "");
}

Result<std::unique_ptr<Process>> StartFFmpeg(const fs::path& program, const std::vector<std::string>& args) {
  return Process::Start(program, args, ProcessOptions{.pipe_stdin = true, .pipe_stderr = true});
}

std::unique_ptr<AudioEncoder> NewEncoder(std::string_view codec, int channels, int sample_rate,
                                         fs::path output_path, EncoderEnv env) {
  if (codec == CodecAAC) return NewAacEncoder(channels, sample_rate, std::move(output_path), std::move(env));
  if (codec == CodecOpus) return NewOpusEncoder(channels, sample_rate, std::move(output_path), std::move(env));
  return NewFlacEncoder(channels, sample_rate, std::move(output_path), std::move(env));
}

std::unique_ptr<EncoderWithFatalCallback> NewAacEncoder(int channels, int sample_rate, fs::path output_path,
                                                        EncoderEnv env) {
  return std::make_unique<FFmpegEncoder>(std::string(CodecAAC), channels, sample_rate, std::move(output_path),
                                         std::move(env));
}

std::unique_ptr<EncoderWithFatalCallback> NewOpusEncoder(int channels, int sample_rate, fs::path output_path,
                                                         EncoderEnv env) {
  return std::make_unique<FFmpegEncoder>(std::string(CodecOpus), channels, sample_rate, std::move(output_path),
                                         std::move(env));
}

std::unique_ptr<EncoderWithFatalCallback> NewFlacEncoder(int channels, int sample_rate, fs::path output_path,
                                                         EncoderEnv env) {
  return std::make_unique<FFmpegEncoder>(std::string(CodecFLAC), channels, sample_rate, std::move(output_path),
                                         std::move(env));
}

}  // namespace qv::recorder::writer::encoder
