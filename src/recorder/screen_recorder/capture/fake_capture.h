// A scripted screen capture for tests: fixed displays, and pictures or
// failures handed out in the order they were queued. With nothing queued a
// capture waits until something is queued or its stop token is triggered.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "recorder/screen_recorder/capture/capture.h"

namespace qv::recorder::screen_recorder::capture {

class FakeScreenCapture final : public ScreenCapture {
 public:
  explicit FakeScreenCapture(std::vector<Bounds> displays);

  // NumActiveDisplays and GetDisplayBounds fail with `error` from now on.
  void FailDisplays(Error error);
  // Queues one capture result.
  void Push(Picture picture);
  void PushError(Error error);
  // A picture of one colour.
  static Picture Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b);
  // Captures that returned (pictures and failures).
  int Captures() const;

  Result<int> NumActiveDisplays() override;
  Result<Bounds> GetDisplayBounds(int index) override;
  Status Capture(int index, Picture& picture, std::stop_token stop) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Bounds> displays_;
  std::optional<Error> display_error_;
  std::deque<Result<Picture>> queue_;
  int captures_ = 0;
};

}  // namespace qv::recorder::screen_recorder::capture
