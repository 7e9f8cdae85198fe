/*
 * Ends the running recording when the bus reports that the computer slept, then tells the user.
 * Start subscribes once, and each event runs through onSuspendDetected, which picks the recording,
 * stops it with the time before the sleep and shows the notification. The mutex covers only
 * subscribing and unsubscribing, not the handling of an event.
 */
#include "app/module/suspend_handler.h"

#include "app/module/event_text.h"
#include "base/log.h"
#include "service/eventbus/events.h"

namespace qv::app::module {

namespace ev = service::eventbus;

SuspendHandler::SuspendHandler(std::shared_ptr<RecordingManager> recordingManager,
                               std::shared_ptr<ev::EventBus> eventBus, std::shared_ptr<NotificationShower> notifications)
    : recordingManager_(std::move(recordingManager)),
      eventBus_(std::move(eventBus)),
      notifications_(std::move(notifications)) {}

SuspendHandler::~SuspendHandler() { Stop(); }

Status SuspendHandler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Ok();
  if (!eventBus_) return Fail("suspend handler has no event bus");
  // Checked here because onSuspendDetected uses the manager without a null test; notifications may
  // be null.
  if (!recordingManager_) return Fail("suspend handler has no recording manager");
  // Holding the handler weakly keeps the subscription from extending its life. It must be owned by
  // a shared_ptr, otherwise lock() yields null and events are dropped.
  std::weak_ptr<SuspendHandler> weak = weak_from_this();
  auto id = eventBus_->SubscribeExact(ev::kEventSuspendDetected, [weak](const ev::Event& e) {
    if (auto self = weak.lock()) self->onSuspendDetected(e);
  });
  if (!id) return Fail(id.error());
  subscriptionID_ = *id;
  started_ = true;
  Log("[SuspendHandler] Started, subscribed to suspend_detected");
  return Ok();
}

void SuspendHandler::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  eventBus_->Unsubscribe(subscriptionID_);
  started_ = false;
  Log("[SuspendHandler] Stopped");
}

void SuspendHandler::onSuspendDetected(const ev::Event& event) {
  Logf("[SuspendHandler] Received suspend_detected event: {}", FormatEventValues(event.Data));
  // The id is taken once and used for the stop: if recording 1 ends and 2 starts after this read,
  // the stop for 1 returns false and 2 runs on.
  const int64_t id = recordingManager_->CurrentRecordingID();
  if (!recordingManager_->IsRecording() || id == 0) {
    Log("[SuspendHandler] Not recording, ignoring suspend event");
    return;
  }
  // Ending at the time before the sleep keeps the sleep out of the recording; 0 or less means now.
  const int64_t endTime = PayloadInt64(event, ev::kKeyTimeBeforeSleepMs);
  Logf("[SuspendHandler] Recording active, stopping with endTime={}", endTime);
  auto stopped = recordingManager_->StopRecordingAt(id, endTime);
  // An error is logged and still leads to the notification; only a false result returns early.
  if (!stopped) {
    Logf("[SuspendHandler] Error stopping recording: {}", stopped.error());
  } else if (!*stopped) {
    // Someone else ended the recording meanwhile: it was not ended by the
    // sleep, so the user is not told that it was.
    Log("[SuspendHandler] Recording already stopped, no notification");
    return;
  }
  if (notifications_) {
    if (auto st = notifications_->ShowSuspendDetectedNotification(); !st) {
      Logf("[SuspendHandler] Warning: failed to show notification: {}", st.error());
    }
  }
}

std::shared_ptr<SuspendHandler> NewSuspendHandler(std::shared_ptr<RecordingManager> recordingManager,
                                                  std::shared_ptr<ev::EventBus> eventBus,
                                                  std::shared_ptr<NotificationShower> notifications) {
  return std::make_shared<SuspendHandler>(std::move(recordingManager), std::move(eventBus),
                                          std::move(notifications));
}

}  // namespace qv::app::module
