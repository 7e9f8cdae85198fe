// Reacts to the device errors of the recording pipelines.
//
// It listens to "device:error" (published by the recording pipelines). Two
// reasons count:
// - "ACCESS_DENIED": the running recording is stopped, the control panel is
//   brought to the front when hidden, and "device:access_denied"
//   ({deviceName, message}) tells the page.
// - "WRITE_FAILED": a file of the recording could not be written any further.
//   The user is told once per event: that the recording stopped (with
//   "recordingStopped": the pipeline ends the session itself) or that only
//   this file ended and the recording goes on.
// Every other reason is only logged. Handlers run on the event bus's delivery
// tasks and take no lock of the guard's; the lock only serialises Start and
// Stop.
#pragma once

#include <memory>
#include <mutex>

#include "app/module/interfaces.h"
#include "base/error.h"
#include "service/eventbus/event_bus.h"

namespace qv::app::module {

// Made by NewDeviceErrorHandler: the bus handlers hold the guard weakly, so a guard
// released while a delivery is on its way is not called.
class DeviceErrorHandler : public std::enable_shared_from_this<DeviceErrorHandler> {
 public:
  // Any of the four may be null: then nothing is stopped, shown or published.
  DeviceErrorHandler(std::shared_ptr<RecordingManager> recordingManager,
                     std::shared_ptr<service::eventbus::EventBus> eventBus,
                     std::shared_ptr<PanelController> panelController,
                     std::shared_ptr<DeviceErrorNotificationShower> notifications);
  ~DeviceErrorHandler();  // stops

  DeviceErrorHandler(const DeviceErrorHandler&) = delete;
  DeviceErrorHandler& operator=(const DeviceErrorHandler&) = delete;

  // Subscribes to "device:error"; a second Start does nothing. A subscription
  // error is returned and the guard stays stopped.
  Status Start();
  // Unsubscribes; handlers already running finish on their own.
  void Stop();

  void onDeviceError(const service::eventbus::Event& event);

 private:
  void onAccessDenied(const std::string& deviceName);
  void onWriteFailed(const service::eventbus::Event& event, const std::string& deviceName);

  std::mutex mu_;
  const std::shared_ptr<RecordingManager> recordingManager_;
  const std::shared_ptr<service::eventbus::EventBus> eventBus_;
  const std::shared_ptr<PanelController> panelController_;
  const std::shared_ptr<DeviceErrorNotificationShower> notifications_;
  service::eventbus::SubscriptionID subscriptionID_ = 0;
  bool started_ = false;
};

std::shared_ptr<DeviceErrorHandler> NewDeviceErrorHandler(
    std::shared_ptr<RecordingManager> recordingManager, std::shared_ptr<service::eventbus::EventBus> eventBus,
    std::shared_ptr<PanelController> panelController, std::shared_ptr<DeviceErrorNotificationShower> notifications);

}  // namespace qv::app::module
