// The page's operations of the audio tab: devices, their switches and live levels.
#include "app/app.h"
#include "app/operation_util.h"
#include "app/page/settings_audio_page.h"

namespace qv::app {

namespace {

// Connects the audio settings page to the App and offers it to the web page as named operations.
// The wiring gives the audio page a visibility check, by which it decides whether to activate now
// or later, and a callback that publishes an event for a deferred activation. Each operation
// checks its arguments, calls the audio page and turns the outcome into JSON. The operations and
// the visibility check hold the App weakly, so neither keeps it alive.
class MainWindowChecker final : public page::MainWindowVisibilityChecker {
 public:
  explicit MainWindowChecker(std::function<bool()> visible) : visible_(std::move(visible)) {}
  bool IsVisible() const override { return visible_(); }

 private:
  std::function<bool()> visible_;
};

}  // namespace

void App::wireAudioSettingsPage() {
  // The App holds the audio page and the page holds the checker, so a strong pointer here would
  // close a circle and the App would never be freed. weak_from_this works only once a shared_ptr
  // owns the App, so this cannot run in its constructor.
  std::weak_ptr<App> weak = weak_from_this();
  settings_audio_page_->SetMainWindowChecker(std::make_shared<MainWindowChecker>([weak] {
    auto self = weak.lock();
    return self && (self->pages_seen_in_browser_.load() || self->main_window_page_.IsVisible());
  }));
  // Captures the bus itself, so publishing does not depend on the App.
  settings_audio_page_->SetPendingActivationCallback([bus = parts_.event_bus] {
    bus->Publish("audio_settings:activated", {});
  });
}

std::vector<host::BoundOperation> App::AudioOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  return {
      {"ActivateAudioSettingsPage",
       op([](App& a, const Json&) { return StatusResult(a.settings_audio_page_->Activate()); })},
      {"DeactivateAudioSettingsPage",
       op([](App& a, const Json&) { return StatusResult(a.settings_audio_page_->Deactivate()); })},
      {"IsAudioSettingsPending",
       op([](App& a, const Json&) -> Result<Json> { return a.settings_audio_page_->IsPendingActivation(); })},
      {"GetAudioSettingsDevices", op([](App& a, const Json&) -> Result<Json> {
         // Created as an array, so a page without devices gets [] and not null.
         Json list = Json::array();
         for (const auto& d : a.settings_audio_page_->GetDevices()) list.push_back(page::ToJson(d));
         return list;
       })},
      {"GetAudioSettingsDeviceActivity", op([](App& a, const Json& args) -> Result<Json> {
         auto id = StringArg(args, 0);
         if (!id) return Fail(id.error());
         auto activity = a.settings_audio_page_->GetDeviceActivity(*id);
         // A device without a current level is not an error: the answer is null.
         return activity ? page::ToJson(*activity) : Json(nullptr);
       })},
      {"UpdateAudioSettingsDeviceEnabled", op([](App& a, const Json& args) -> Result<Json> {
         auto id = StringArg(args, 0);
         if (!id) return Fail(id.error());
         // Both arguments are read before the page is touched, so a call such as ("c", "yes")
         // fails on argument 1 and saves nothing.
         auto enabled = BoolArg(args, 1);
         if (!enabled) return Fail(enabled.error());
         return StatusResult(a.settings_audio_page_->UpdateDeviceEnabled(*id, *enabled));
       })},
      {"GetAudioSettingsDeviceEnabled", op([](App& a, const Json& args) -> Result<Json> {
         auto id = StringArg(args, 0);
         if (!id) return Fail(id.error());
         return a.settings_audio_page_->GetDeviceEnabled(*id);
       })},
      {"UpdateAudioSettingsAutoConnect", op([](App& a, const Json& args) -> Result<Json> {
         auto enabled = BoolArg(args, 0);
         if (!enabled) return Fail(enabled.error());
         return StatusResult(a.settings_audio_page_->UpdateAutoConnectNewDevices(*enabled));
       })},
      {"GetAudioSettingsAutoConnect",
       op([](App& a, const Json&) -> Result<Json> { return a.settings_audio_page_->GetAutoConnectNewDevices(); })},
  };
}

}  // namespace qv::app
