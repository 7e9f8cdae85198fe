#include "app/module/device_error_handler.h"

#include "app/module/event_text.h"
#include "base/guard.h"
#include "base/log.h"
#include "service/eventbus/events.h"

namespace qv::app::module {

namespace ev = service::eventbus;

DeviceErrorHandler::DeviceErrorHandler(std::shared_ptr<RecordingManager> recordingManager,
                                       std::shared_ptr<ev::EventBus> eventBus,
                                       std::shared_ptr<PanelController> panelController)
    : recordingManager_(std::move(recordingManager)),
      eventBus_(std::move(eventBus)),
      panelController_(std::move(panelController)) {}

DeviceErrorHandler::~DeviceErrorHandler() { Stop(); }

Status DeviceErrorHandler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Ok();
  if (!eventBus_) return Fail("device error handler has no event bus");
  std::weak_ptr<DeviceErrorHandler> weak = weak_from_this();
  auto id = eventBus_->SubscribeExact(ev::kEventDeviceError, [weak](const ev::Event& e) {
    if (auto self = weak.lock()) self->onDeviceError(e);
  });
  if (!id) return Fail(id.error());
  subscriptionID_ = *id;
  started_ = true;
  return Ok();
}

void DeviceErrorHandler::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  eventBus_->Unsubscribe(subscriptionID_);
  started_ = false;
}

void DeviceErrorHandler::onDeviceError(const ev::Event& event) {
  RunGuarded("[DeviceErrorHandler] PANIC in onDeviceError: ", [&] {
    Logf("[DeviceErrorHandler] Received device:error event: {}", FormatEventValues(event.Data));
    const std::string reason = PayloadText(event, ev::kKeyReason);
    const std::string deviceName = PayloadText(event, ev::kKeyDeviceName);
    if (reason != "ACCESS_DENIED") {
      Logf("[DeviceErrorHandler] Ignoring non-access-denied error: reason={}", reason);
      return;
    }
    Logf("[DeviceErrorHandler] ACCESS_DENIED for device '{}' - stopping recording and alerting user", deviceName);
    const int64_t id = recordingManager_ ? recordingManager_->CurrentRecordingID() : 0;
    if (recordingManager_ && recordingManager_->IsRecording() && id != 0) {
      Log("[DeviceErrorHandler] Stopping recording due to access denied error");
      if (auto stopped = recordingManager_->StopRecordingAt(id, 0); !stopped) {
        Logf("[DeviceErrorHandler] Error stopping recording: {}", stopped.error());
      }
    }
    if (panelController_ && !panelController_->IsPanelVisible()) {
      Log("[DeviceErrorHandler] Showing panel window");
      if (auto st = panelController_->ShowPanel(); !st) {
        Logf("[DeviceErrorHandler] Error showing panel: {}", st.error());
      }
    }
    if (eventBus_) {
      ev::Value payload = ev::Value::object();
      payload[std::string(ev::kKeyDeviceName)] = deviceName;
      payload[std::string(ev::kKeyMessage)] = std::string(ev::kMicAccessDeniedMessage);
      eventBus_->Publish(ev::kEventDeviceAccessDenied, {std::move(payload)});
    }
  });
}

std::shared_ptr<DeviceErrorHandler> NewDeviceErrorHandler(std::shared_ptr<RecordingManager> recordingManager,
                                                          std::shared_ptr<ev::EventBus> eventBus,
                                                          std::shared_ptr<PanelController> panelController) {
  return std::make_shared<DeviceErrorHandler>(std::move(recordingManager), std::move(eventBus),
                                              std::move(panelController));
}

}  // namespace qv::app::module
