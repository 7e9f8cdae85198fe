// Helpers shared by the upload engine's tests: real-time waits for other
// threads, a temporary folder, and a scriptable upload stream for the rules
// that the recording test server cannot time exactly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/clients.h"
#include "recorder/info/test_util.h"
#include "testing/clock/fake_clock.h"
#include "testing/clock/quiescence.h"

namespace qv::recorder::uploader::test {

using namespace std::chrono_literals;

using info::test::TempDir;

// Waits in real time (bounded) for work done on another thread.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An upload stream driven by the test: it records what the client sends and
// answers what the test tells it to (or confirms every data message itself).
class FakeStream : public grpc::UploadStream {
 public:
  explicit FakeStream(bool auto_confirm) : auto_confirm_(auto_confirm) {}

  Status Send(const qv_recorder::UploadStreamProto& message) override {
    std::lock_guard lock(mu_);
    if (cancelled_ || half_closed_ || ended_) return Fail("EOF");
    sent_.push_back(message);
    if (message.has_data()) {
      data_end_ = message.position() + static_cast<int64_t>(message.data().size());
      if (auto_confirm_) Push(data_end_);
    }
    if (message.has_initial() && first_.has_value()) {
      responses_.push_back(*first_);
    }
    cv_.notify_all();
    return Ok();
  }
  Result<std::optional<qv_recorder::UploadResponseProto>> Recv() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || !responses_.empty() || (ended_ && responses_.empty()); });
    if (!responses_.empty()) {
      auto r = responses_.front();
      responses_.pop_front();
      return std::optional<qv_recorder::UploadResponseProto>(r);
    }
    if (cancelled_) return Fail("rpc error: code = Canceled desc = context canceled");
    if (end_error_) return Fail(*end_error_);
    return std::optional<qv_recorder::UploadResponseProto>();
  }
  Status CloseSend() override {
    std::lock_guard lock(mu_);
    half_closed_ = true;
    if (end_on_half_close_) ended_ = true;
    cv_.notify_all();
    return Ok();
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // Test side.
  void SetFirst(qv_recorder::UploadResponseProto first) {
    std::lock_guard lock(mu_);
    first_ = first;
  }
  // The server never answers the initial message.
  void WithholdFirst() {
    std::lock_guard lock(mu_);
    first_.reset();
  }
  void Confirm(int64_t position) {
    std::lock_guard lock(mu_);
    Push(position);
    cv_.notify_all();
  }
  // Ends the stream (with a status error when given) once the client has
  // half-closed it; never, when `never` is set.
  void EndAfterHalfClose(std::optional<Error> status, bool never = false) {
    std::lock_guard lock(mu_);
    end_error_ = std::move(status);
    end_on_half_close_ = !never;
  }
  std::vector<qv_recorder::UploadStreamProto> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int64_t DataEnd() const {
    std::lock_guard lock(mu_);
    return data_end_;
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool HalfClosed() const {
    std::lock_guard lock(mu_);
    return half_closed_;
  }

 private:
  void Push(int64_t position) {
    qv_recorder::UploadResponseProto r;
    r.set_confirmed_position(position);
    responses_.push_back(r);
  }

  const bool auto_confirm_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<qv_recorder::UploadStreamProto> sent_;
  std::deque<qv_recorder::UploadResponseProto> responses_;
  std::optional<qv_recorder::UploadResponseProto> first_;
  std::optional<Error> end_error_;
  bool end_on_half_close_ = true;
  bool half_closed_ = false;
  bool cancelled_ = false;
  bool ended_ = false;
  int64_t data_end_ = 0;
};

// Opens FakeStreams; the first `failures` opens fail. Every stream answers
// its initial message with the position the test set (0 by default).
class FakeUploadClient : public grpc::GrpcUploadClient {
 public:
  explicit FakeUploadClient(bool auto_confirm = true) : auto_confirm_(auto_confirm) {}

  void RegisterActiveUploader() override { ++active_; }
  void UnregisterActiveUploader() override { --active_; }
  Result<std::shared_ptr<grpc::UploadStream>> Upload() override {
    std::lock_guard lock(mu_);
    if (failures_ > 0) {
      --failures_;
      ++failed_opens_;
      return Fail("rpc error: code = Unavailable desc = connection error: refused");
    }
    auto stream = std::make_shared<FakeStream>(auto_confirm_);
    qv_recorder::UploadResponseProto first;
    first.set_confirmed_position(first_position_);
    stream->SetFirst(first);
    if (prepare_) prepare_(*stream, streams_.size());
    streams_.push_back(stream);
    return std::shared_ptr<grpc::UploadStream>(stream);
  }

  void FailOpens(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  void SetFirstPosition(int64_t p) {
    std::lock_guard lock(mu_);
    first_position_ = p;
  }
  // Called for each new stream with its index, before the client sees it.
  void OnOpen(std::function<void(FakeStream&, size_t)> prepare) {
    std::lock_guard lock(mu_);
    prepare_ = std::move(prepare);
  }
  std::shared_ptr<FakeStream> Stream(size_t i) const {
    std::lock_guard lock(mu_);
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  size_t Streams() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  int FailedOpens() const {
    std::lock_guard lock(mu_);
    return failed_opens_;
  }
  int Active() const { return active_.load(); }

 private:
  const bool auto_confirm_;
  mutable std::mutex mu_;
  int failures_ = 0;
  int failed_opens_ = 0;
  int64_t first_position_ = 0;
  std::function<void(FakeStream&, size_t)> prepare_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::atomic<int> active_{0};
};

// Lets time flow on a fake clock: advances it by `step` whenever something
// waits on it, until `done` holds (real time bounded). Each step first waits
// until every other thread is blocked, so that fake time never runs away from
// a worker that is merely slow to get the CPU.
inline bool PumpUntil(qv::testing::FakeClock& clock, const std::function<bool()>& done, Duration step = 100ms,
                      std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!clock.BlockUntilWaiters(1, 2ms)) continue;
    // Time moves only once the workers have done what they can without it.
    if (!qv::testing::WaitUntilOtherThreadsBlock()) continue;
    if (!done()) clock.Advance(step);
  }
  return true;
}

}  // namespace qv::recorder::uploader::test
