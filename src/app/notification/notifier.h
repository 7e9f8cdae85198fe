// The desktop's notification facility as the notifications need it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/notification/toast.h"
#include "base/error.h"

namespace qv::app::notification {

class Notifier {
 public:
  // The action word of the pressed button and the tag its toast was shown
  // with.
  using ActivationHandler = std::function<void(const std::string& action, int64_t tag)>;

  virtual ~Notifier() = default;
  // Shows one toast; a press on one of its buttons later reaches the
  // activation handler with `tag`.
  virtual Status Show(const Toast& toast, int64_t tag) = 0;
  // Set once, before the first Show. Runs on a thread of the notifier's.
  virtual void SetActivationHandler(ActivationHandler handler) = 0;
};

// org.freedesktop.Notifications on the session bus (or the bus at
// `bus_address`). One thread of its own receives the button presses.
struct DBusNotifierOptions {
  std::string bus_address;  // empty: the session bus
  std::string desktop_entry = "quorvane";
};
std::shared_ptr<Notifier> NewDBusNotifier(DBusNotifierOptions options = {});

// What the desktop says about showing this program's notifications.
struct NotificationServerState {
  // A notification server answered GetCapabilities.
  bool present = false;
  std::string error;  // why not, when not present
  // The server's own do-not-disturb ("Inhibited" property), where it has one.
  std::optional<bool> inhibited;
  // GNOME's switches (org.gnome.desktop.notifications): "show-banners", and
  // "enable" of this program's entry; where the schema is installed.
  std::optional<bool> show_banners;
  std::optional<bool> app_enabled;
};
NotificationServerState ReadNotificationServerState(const DBusNotifierOptions& options = {});

}  // namespace qv::app::notification
