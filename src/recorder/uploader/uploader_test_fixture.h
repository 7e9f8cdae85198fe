// Fixtures of the uploader, uploader manager and background queue tests: a
// settings holder, records written as on disk, a fake clock that runs on by
// itself, a gated client and a scriptable stand-in uploader.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "grpc/clients.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recordings.h"
#include "recorder/uploader/upload_test_util.h"
#include "recorder/uploader/uploader.h"
#include "testing/clock/fake_clock.h"

namespace qv::recorder::uploader::test {

class TestSettings : public ::qv::common::SettingsProvider {
 public:
  ::qv::common::RecorderSettings Get() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void Modify(const std::function<void(::qv::common::RecorderSettings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }

 private:
  mutable std::mutex mu_;
  ::qv::common::RecorderSettings settings_;
};

inline info::RecordingFileInfo DiskFile(std::string name, std::string status, std::string type = "audio",
                                        int64_t size = 0, int64_t uploaded = 0) {
  info::RecordingFileInfo file;
  file.info = info::UploaderFileInfo{std::move(name), std::move(type), 0, "single_source", "Mic"};
  file.upload_status = std::move(status);
  file.file_size = size;
  file.bytes_uploaded = uploaded;
  return file;
}

// A finished recording's record; statuses derived from its files.
inline info::RecordingInfo DiskRecord(int64_t start, std::vector<info::RecordingFileInfo> files,
                                      std::optional<int64_t> server_id = std::nullopt,
                                      std::string server_status = "none") {
  info::RecordingInfo rec;
  rec.start_time_ms = start;
  rec.end_time_ms = start + 60000;
  rec.recording_id = server_id;
  rec.server_status = std::move(server_status);
  rec.last_updated = start + 61000;
  rec.last_activity_time_ms = start;
  rec.files = std::move(files);
  info::RecomputeStatuses(rec, start + 61000);
  return rec;
}

// Writes `rec` as "recording.json" of its folder under `recordings_folder`;
// returns the folder.
inline std::filesystem::path PutRecord(const std::filesystem::path& recordings_folder,
                                       const info::RecordingInfo& rec) {
  const auto folder = recordings_folder / info::Recordings::GetFolderName(rec.start_time_ms);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "recording.json", std::ios::binary) << info::EncodeRecordingInfo(rec).value();
  return folder;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lets a fake clock run on by itself, `step` per `period` of real time, so
// that tasks under real I/O see time pass at a steady, faster pace.
class ClockPump {
 public:
  ClockPump(std::shared_ptr<qv::testing::FakeClock> clock, Duration step = 50ms,
            std::chrono::milliseconds period = 2ms)
      : thread_([clock = std::move(clock), step, period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(period);
            clock->Advance(step);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A client that hands every call to `inner`, except that Progress and
// RecordingStarted calls wait while the gate is closed.
class GatedClient : public grpc::GrpcClient {
 public:
  explicit GatedClient(std::shared_ptr<grpc::GrpcClient> inner) : inner_(std::move(inner)) {}

  void CloseGate() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  int WaitingProgress() const { return waiting_.load(); }

  Status Ping() override { return inner_->Ping(); }
  Status Progress(const qv_recorder::ProgressProto& request) override {
    PassGate();
    return inner_->Progress(request);
  }
  Status RecordingComplete(const qv_recorder::RecordingCompleteProto& request) override {
    return inner_->RecordingComplete(request);
  }
  Result<qv_recorder::RecordingInfoProto> RecordingStarted(const qv_recorder::RecordingStartedProto& r) override {
    PassGate();
    return inner_->RecordingStarted(r);
  }
  void SetOnConnectionRestored(std::function<void()> callback) override {
    inner_->SetOnConnectionRestored(std::move(callback));
  }
  Status UploadingComplete(const qv_recorder::UploadingCompleteProto& request) override {
    return inner_->UploadingComplete(request);
  }
  void RegisterActiveUploader() override { inner_->RegisterActiveUploader(); }
  void UnregisterActiveUploader() override { inner_->UnregisterActiveUploader(); }
  Result<std::shared_ptr<grpc::UploadStream>> Upload() override { return inner_->Upload(); }

 private:
  void PassGate() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !closed_; });
    --waiting_;
  }

  const std::shared_ptr<grpc::GrpcClient> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::atomic<int> waiting_{0};
};

// A client for code that must never reach a server.
class NoServerClient : public grpc::GrpcClient {
 public:
  Status Ping() override { return Fail("no server"); }
  Status Progress(const qv_recorder::ProgressProto&) override { return Fail("no server"); }
  Status RecordingComplete(const qv_recorder::RecordingCompleteProto&) override { return Fail("no server"); }
  Result<qv_recorder::RecordingInfoProto> RecordingStarted(const qv_recorder::RecordingStartedProto&) override {
    return Fail("no server");
  }
  void SetOnConnectionRestored(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    restored_.push_back(std::move(callback));
  }
  Status UploadingComplete(const qv_recorder::UploadingCompleteProto&) override { return Fail("no server"); }
  void RegisterActiveUploader() override {}
  void UnregisterActiveUploader() override {}
  Result<std::shared_ptr<grpc::UploadStream>> Upload() override { return Fail("no server"); }

  // Calls every restoration callback, as the connection manager does on a
  // restored connection.
  void Restore() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = restored_;
    }
    for (auto& cb : callbacks) cb();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> restored_;
};

// A stand-in uploader that the test completes by hand. Completion callbacks
// run on a task of the stand-in, as the real uploader's do.
class ScriptedUploader : public Uploader {
 public:
  // `refuse` gives the error StartUpload fails with for a recording, if any.
  using Refusal = std::function<std::optional<Error>(info::RecordingLocalID)>;
  explicit ScriptedUploader(Refusal refuse = {}) : refuse_(std::move(refuse)) {}
  ~ScriptedUploader() override { JoinAll(); }

  Status AddFile(const std::string&) override { return Ok(); }
  void OnCompleted(CompletedCallback callback) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
  }
  void OnStopRecording(StopRecordingCallback) override {}
  Status StartUpload(info::RecordingLocalID id) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      id_ = id;
      gate = start_gate_;
    }
    if (gate) gate();
    if (refuse_) {
      if (auto err = refuse_(id)) return Fail(*err);
    }
    started_ = true;
    return Ok();
  }
  Status StopUpload() override {
    ++stops_;
    return Ok();
  }
  void Wait() override {}

  // Reports completion on a task of its own.
  void Complete() {
    std::lock_guard lock(mu_);
    auto callbacks = callbacks_;
    const auto id = id_;
    tasks_.emplace_back([callbacks, id] {
      for (const auto& cb : callbacks) cb(id);
    });
  }
  void JoinAll() {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
  void SetStartGate(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    start_gate_ = std::move(gate);
  }

  info::RecordingLocalID id() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  bool started() const { return started_.load(); }
  int stops() const { return stops_.load(); }

 private:
  const Refusal refuse_;
  mutable std::mutex mu_;
  info::RecordingLocalID id_ = 0;
  std::vector<CompletedCallback> callbacks_;
  std::vector<std::jthread> tasks_;
  std::function<void()> start_gate_;
  std::atomic<bool> started_{false};
  std::atomic<int> stops_{0};
};

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiter(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Process-wide test set-up: local time is UTC, so folder names are fixed.
inline void UseUtc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace qv::recorder::uploader::test
