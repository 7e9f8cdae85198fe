#include "recorder/writer/multi_writer.h"

#include <atomic>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "recorder/info/recording_info.h"
#include "recorder/writer/file_names.h"

namespace qv::recorder::writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Duration kRemovedDeviceCloseLimit = 5s;

class MultiWriterImpl final : public MultiWriter {
 public:
  explicit MultiWriterImpl(WriterEnv env) : env_(std::move(env)) {
    if (!env_.clock) env_.clock = SystemClock();
    // One ticker for all of the set's files.
    if (!env_.ticker) env_.ticker = std::make_shared<WriterTicker>(env_.clock);
  }

  ~MultiWriterImpl() override {
    bool started;
    {
      std::lock_guard lock(mu_);
      started = audio_writers_.has_value();
    }
    if (started) (void)Stop();
    JoinBackgroundCloses();
  }

  std::shared_ptr<multi_record::DeviceDataSubscriber> AddDevice(const multi_record::DeviceInfo& device) override {
    std::lock_guard lock(mu_);
    if (!audio_writers_) {
      Log("[MultiWriter] AddDevice called but writer not started");
      return nullptr;
    }
    if (auto it = audio_writers_->find(device.DeviceID); it != audio_writers_->end()) return it->second;

    // A device placed on the timeline is named from its first frame, as its
    // record's offset is; any other from the moment it is added.
    const bool placed = device.StartListeningTime > 0 || device.StartListeningPos > 0;
    const Duration offset = placed ? std::chrono::duration_cast<Duration>(
                                         std::chrono::duration<double>(device.StartListeningTime)) +
                                         (timeline_origin_ - WallTime(std::chrono::milliseconds(session_start_wall_ms_)))
                                   : env_.clock->Monotonic() - session_start_mono_;
    // Two devices of the same kind and name joining in the same millisecond
    // would share a name: the later one gets a numbered name of its own.
    const std::string base = generateFilename(offset, codec_, device);
    std::string name = base;
    for (int n = 2; used_names_.contains(name) || fs::exists(fs::path(session_path_) / name); ++n) {
      name = WithSuffix(base, n);
    }
    // The name is built from a sanitised device name; the join checks it all
    // the same, so nothing can steer the file out of the session folder.
    auto path = info::JoinRecordingFile(session_path_, name);
    if (!path) {
      Logf("[MultiWriter] Cannot name a file for device {} ({}): {}", device.Name, device.DeviceID, path.error());
      return nullptr;
    }
    used_names_.insert(name);

    FileInfo fi;
    fi.FilePath = path->string();
    fi.FileName = name;
    fi.DeviceID = device.DeviceID;
    fi.DeviceName = device.Name;
    fi.IsLoopback = device.IsLoopback;
    fi.SampleRate = device.SampleRate;
    fi.Channels = device.Channels;
    const int64_t start_ms =
        session_start_wall_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
    auto writer = NewAudioWriter(std::move(fi), codec_, rim_, start_ms, on_fatal_error_, env_, timeline_origin_);
    (*audio_writers_)[device.DeviceID] = writer;
    Logf("[MultiWriter] Created AudioWriter for device: {} ({}), codec={}", device.Name, device.DeviceID, codec_);
    return writer;
  }

  void RemoveDevice(const std::string& device_id) override {
    std::shared_ptr<AudioWriter> writer;
    {
      std::lock_guard lock(mu_);
      if (!audio_writers_) return;
      auto it = audio_writers_->find(device_id);
      if (it == audio_writers_->end()) return;
      writer = std::move(it->second);
      audio_writers_->erase(it);
    }
    Logf("[MultiWriter] Device removed: {} (closing in background with 5s timeout)", device_id);
    std::list<BackgroundClose> finished;
    {
      std::lock_guard lock(close_mu_);
      // Closes that are over are joined here, so a device that comes and goes
      // leaves no thread behind until the Stop.
      for (auto it = background_closes_.begin(); it != background_closes_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), background_closes_, it);
        it = next;
      }
      ++pending_closes_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      background_closes_.push_back(BackgroundClose{
          std::jthread([this, done, writer = std::move(writer)] {
            RunGuarded("[PANIC] MultiWriter background close: ",
                       [&] { writer->CloseWithTimeout(kRemovedDeviceCloseLimit); });
            {
              std::lock_guard lock(close_mu_);
              --pending_closes_;
              done->store(true);
            }
            close_cv_.notify_all();
          }),
          done});
    }
    for (auto& c : finished) c.thread.join();
  }

  size_t BackgroundCloseThreads() override {
    std::lock_guard lock(close_mu_);
    return background_closes_.size();
  }

  void SetOnFatalError(FatalErrorCallback callback) override {
    std::lock_guard lock(mu_);
    on_fatal_error_ = std::move(callback);
  }

  void SetTimelineOrigin(WallTime origin) override {
    std::lock_guard lock(mu_);
    timeline_origin_ = origin;
    // Names count from the origin too, so a file's name and its registered
    // offset agree.
    session_start_mono_ = env_.clock->Monotonic() - (env_.clock->Now() - origin);
    session_start_wall_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(origin.time_since_epoch()).count();
  }

  Status Start(const std::string& session_path, CodecType codec,
               std::shared_ptr<info::RecordingInfoManager> rim) override {
    std::lock_guard lock(mu_);
    if (audio_writers_) return Fail("recording already active");
    if (session_path.empty()) return Fail("sessionPath is required");
    audio_writers_.emplace();
    used_names_.clear();
    session_path_ = session_path;
    codec_ = std::move(codec);
    rim_ = std::move(rim);
    session_start_mono_ = env_.clock->Monotonic();
    timeline_origin_ = env_.clock->Now();
    session_start_wall_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeline_origin_.time_since_epoch()).count();
    Logf("[MultiWriter] Started: sessionPath={}, codec={}, {}", session_path_, codec_,
         rim_ ? "with RIM" : "without RIM");
    return Ok();
  }

  Status Stop() override {
    Log("[MultiWriter] Waiting for pending background closures...");
    JoinBackgroundCloses();
    std::lock_guard lock(mu_);
    if (!audio_writers_) return Fail("no active recording");
    Logf("[MultiWriter] Stopping, closing {} AudioWriters...", audio_writers_->size());
    // Every file closes at once, so the stop takes as long as the slowest
    // close (its encoder's limits), not their sum.
    {
      std::vector<std::jthread> closes;
      for (auto& [id, writer] : *audio_writers_) {
        closes.emplace_back([&id, &writer] {
          RunGuarded("[PANIC] MultiWriter close: ", [&] { writer->CloseWithTimeout(Duration::zero()); });
          Logf("[MultiWriter] Closed AudioWriter for device: {}", id);
        });
      }
    }
    audio_writers_.reset();
    rim_.reset();
    Log("[MultiWriter] Stopped");
    return Ok();
  }

 private:
  // Waits for every background close (each bounded by its writer's close)
  // and joins its thread.
  void JoinBackgroundCloses() {
    std::list<BackgroundClose> finished;
    {
      std::unique_lock lock(close_mu_);
      close_cv_.wait(lock, [&] { return pending_closes_ == 0; });
      finished.swap(background_closes_);
    }
    for (auto& c : finished) c.thread.join();
  }

  WriterEnv env_;

  std::mutex mu_;
  std::optional<std::map<std::string, std::shared_ptr<AudioWriter>>> audio_writers_;  // absent: not started
  std::set<std::string> used_names_;
  std::string session_path_;
  Duration session_start_mono_{};
  int64_t session_start_wall_ms_ = 0;
  WallTime timeline_origin_{};
  CodecType codec_;
  std::shared_ptr<info::RecordingInfoManager> rim_;
  FatalErrorCallback on_fatal_error_;

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  int pending_closes_ = 0;
  struct BackgroundClose {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<BackgroundClose> background_closes_;
};

}  // namespace

std::shared_ptr<MultiWriter> NewMultiWriter(WriterEnv env) { return std::make_shared<MultiWriterImpl>(std::move(env)); }

}  // namespace qv::recorder::writer
