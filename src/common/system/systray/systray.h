// The program's icon in the desktop's notification area.
//
// A StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// registered with the desktop's org.kde.StatusNotifierWatcher: an icon, a
// tooltip, a left-click callback (the host's Activate) and a popup menu whose
// entries run callbacks. It knows nothing of recordings or windows.
//
// One dedicated thread owns the tray's GLib main context and its bus
// connection; it answers the host's calls and sends the tray's changes. Every
// operation may be called from any thread; operations called before the
// thread has connected only store their data, which the host reads once the
// item is registered. Callbacks run on tasks of their own, never on the tray's
// thread and never under the tray's lock, so a callback may call back into the
// tray or take other locks; callers may hold their own lock while calling the
// tray (its lock is always the inner one).
//
// Where the desktop has no tray (no watcher on the bus) or there is no session
// bus, that is logged once and the object keeps working without reaching the
// screen; when a watcher appears later (a panel restarted), the item
// registers with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::common::system::systray {

inline constexpr uint32_t kFirstMenuID = 1000;
// The object paths of the item and of its menu.
inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kMenuPath[] = "/MenuBar";

struct MenuItem {
  uint32_t ID = 0;
  std::string Label;  // empty: a separator line
  bool Checked = false;
  std::function<void()> OnClick;
};

struct SysTrayOptions {
  // The bus to use; empty: the session bus of the environment.
  std::string bus_address;
  // The item's Id and Title as the host shows them.
  std::string id = "quorvane";
  std::string title = "Quorvane";
};

class SysTray {
 public:
  // The process's tray on the session bus: made and started by the first
  // call, returned unchanged by later ones.
  static std::shared_ptr<SysTray> New();
  // A tray of its own (tests, or a bus other than the session bus); its
  // thread starts at once.
  static std::shared_ptr<SysTray> NewSysTray(SysTrayOptions options);

  // Quits and waits for the callbacks still running.
  ~SysTray();
  SysTray(const SysTray&) = delete;
  SysTray& operator=(const SysTray&) = delete;

  // The icon from the bytes of a PNG file or of an icon (.ico) file. On
  // failure nothing changes: "failed to create icon: <cause>".
  Status SetIcon(std::span<const uint8_t> data);
  void SetTooltip(std::string text);
  void OnLeftClick(std::function<void()> callback);
  // Adds an entry at the end of the menu; returns its id (kFirstMenuID, then
  // one more for each entry or separator added).
  uint32_t AddMenuItem(std::string label, std::function<void()> callback);
  void AddSeparator();
  // Unknown ids change nothing; an empty label turns the entry into a
  // separator line.
  void UpdateMenuItem(uint32_t id, std::string label);
  void SetMenuItemChecked(uint32_t id, bool checked);

  // Removes the item from the notification area and ends the tray's thread;
  // returns once that is done. A second call returns at once.
  void Quit();

  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& ServiceName() const;

  struct State;

 private:
  explicit SysTray(SysTrayOptions options);
  std::shared_ptr<State> state_;
};

// How an icon file is turned into the tray's pixmaps (exposed for tests).
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;  // ARGB32, network byte order, row by row
};
// PNG: the image at 16, 22, 24, 32 and 48 pixels and at its own size. Icon
// file: the directory entry whose width is nearest to 16 (0 means 256; the
// earlier entry on a tie), made 16 x 16. Errors as their causes for SetIcon.
Result<std::vector<Pixmap>> PixmapsFromIconFile(std::span<const uint8_t> data);

}  // namespace qv::common::system::systray
