/*
 * Plays back a script: one thread queues pictures and errors, and each capture on another takes
 * the oldest entry, whichever display index it asks for. One mutex guards the queue, the display
 * error and the count.
 */
#include "recorder/screen_recorder/capture/fake_capture.h"

#include <fmt/format.h>

namespace qv::recorder::screen_recorder::capture {

FakeScreenCapture::FakeScreenCapture(std::vector<Bounds> displays) : displays_(std::move(displays)) {}

void FakeScreenCapture::FailDisplays(Error error) {
  std::lock_guard lock(mu_);
  display_error_ = std::move(error);
}

void FakeScreenCapture::Push(Picture picture) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(picture));
  }
  cv_.notify_all();
}

void FakeScreenCapture::PushError(Error error) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::unexpected(std::move(error)));
  }
  cv_.notify_all();
}

Picture FakeScreenCapture::Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Picture p{.width = width, .height = height, .rgba = {}};
  // The cast comes first so that the product is computed in size_t, not int; 2x1 pixels give 8
  // bytes.
  p.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = r;
    p.rgba[i + 1] = g;
    p.rgba[i + 2] = b;
    p.rgba[i + 3] = 255;
  }
  return p;
}

int FakeScreenCapture::Captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

Result<int> FakeScreenCapture::NumActiveDisplays() {
  std::lock_guard lock(mu_);
  // The error is copied and stays set, so later calls fail too; Capture does not look at it.
  if (display_error_) return Fail(*display_error_);
  return static_cast<int>(displays_.size());
}

Result<Bounds> FakeScreenCapture::GetDisplayBounds(int index) {
  std::lock_guard lock(mu_);
  if (display_error_) return Fail(*display_error_);
  if (index < 0 || index >= static_cast<int>(displays_.size())) return Failf("no display {}", index);
  return displays_[index];
}

Status FakeScreenCapture::Capture(int, Picture& picture, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate's value, so an entry already queued is handed out even after a
  // stop.
  if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return Fail("capture stopped");
  auto next = std::move(queue_.front());
  queue_.pop_front();
  // Counted before the error check, so queued failures count but a stopped wait does not.
  ++captures_;
  if (!next) return Fail(next.error());
  picture = std::move(*next);
  return Ok();
}

}  // namespace qv::recorder::screen_recorder::capture
