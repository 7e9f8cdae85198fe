// Ends the recording when the computer slept.
//
// It listens to "suspend_detected" (published by the sleep detector for the
// back end only after a gap of SuspendDetectionThresholdSec). A running
// recording is stopped with the end time the detector reports as the last
// moment before the sleep ("timeBeforeSleepMs"), so the session ends when the
// machine went to sleep and not at wake-up, and the user is told. When no
// recording runs, or the stop finds that it has already ended, nothing else
// happens.
#pragma once

#include <memory>
#include <mutex>

#include "app/module/interfaces.h"
#include "base/error.h"
#include "service/eventbus/event_bus.h"

namespace qv::app::module {

// Made by NewSuspendHandler: the bus handlers hold the guard weakly, so a guard
// released while a delivery is on its way is not called.
class SuspendHandler : public std::enable_shared_from_this<SuspendHandler> {
 public:
  // recordingManager is required; notifications may be null (no notification).
  SuspendHandler(std::shared_ptr<RecordingManager> recordingManager,
                 std::shared_ptr<service::eventbus::EventBus> eventBus,
                 std::shared_ptr<NotificationShower> notifications);
  ~SuspendHandler();  // stops

  SuspendHandler(const SuspendHandler&) = delete;
  SuspendHandler& operator=(const SuspendHandler&) = delete;

  // Subscribes to "suspend_detected"; a second Start does nothing.
  Status Start();
  void Stop();

  void onSuspendDetected(const service::eventbus::Event& event);

 private:
  std::mutex mu_;
  const std::shared_ptr<RecordingManager> recordingManager_;
  const std::shared_ptr<service::eventbus::EventBus> eventBus_;
  const std::shared_ptr<NotificationShower> notifications_;
  service::eventbus::SubscriptionID subscriptionID_ = 0;
  bool started_ = false;
};

std::shared_ptr<SuspendHandler> NewSuspendHandler(std::shared_ptr<RecordingManager> recordingManager,
                                                  std::shared_ptr<service::eventbus::EventBus> eventBus,
                                                  std::shared_ptr<NotificationShower> notifications);

}  // namespace qv::app::module
