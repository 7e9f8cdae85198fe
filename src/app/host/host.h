// The application host: the program's windows, the page inside them and the
// bridge between the page and the application object.
//
// Two implementations: gtk/ shows real windows (GTK 3 + WebKitGTK), headless/
// serves the same page and bridge over loopback HTTP and WebSocket for
// machines without a display and for tests driven by a browser. Everything
// above this interface sees only what is declared here.
//
// The page reaches the program through `window.qvHost` (bridge.h): it calls a
// bound operation by the 32-bit FNV-1a id of its qualified name with a JSON
// argument list, and listens to the events the program emits. Operations run
// on the host's worker pool, never on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/page_source.h"
#include "base/error.h"

namespace qv::app::host {

using Json = nlohmann::ordered_json;

// The qualified-name prefix of every bound operation.
inline constexpr std::string_view kOperationPrefix = "qv-desk/backend/app.App.";

// 32-bit FNV-1a of the bytes.
uint32_t FNV1a32(std::string_view bytes);
// The id the page uses for an operation: FNV1a32(kOperationPrefix + name).
uint32_t OperationID(std::string_view name);

// One bound operation: takes the JSON argument array, returns the JSON
// result (null when it has none) or the error whose text the page receives.
using Operation = std::function<Result<Json>(const Json& args)>;

struct BoundOperation {
  std::string name;
  Operation fn;
};

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string title;
  std::string url;  // the page address within the program, e.g. "/?mode=main"
  int width = 800;
  int height = 600;
  int min_width = 0, min_height = 0;  // 0: no limit
  int max_width = 0, max_height = 0;  // 0: no limit
  bool resizable = true;
  bool frameless = false;
  bool hidden = false;  // not shown when the event loop starts
  bool always_on_top = false;
  bool transparent = false;  // background ignored when set
  Rgba background;
  bool centered = false;  // else at x, y
  int x = 0, y = 0;
};

enum class WindowEvent {
  kClosing,  // the user asked to close the window (it is hidden, not destroyed)
  kShown,    // the window became visible
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const WindowOptions& Options() const = 0;
  // Window operations are carried to the UI thread; Hide and Focus wait there
  // until done.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual void Center() = 0;
  virtual std::pair<int, int> GetPosition() = 0;
  virtual void SetPosition(int x, int y) = 0;
  virtual bool IsShown() = 0;
  // Takes the window manager's frame (title bar, border, resize edges) off
  // the window and makes it not resizable; applied at once when the window
  // is realised, else when it is. Windows without a frame ignore it.
  virtual void RemoveFrame() {}
  // Listeners run on the host's event delivery, one at a time, in the order
  // the events happen.
  virtual void On(WindowEvent event, std::function<void()> listener) = 0;
};

struct HostOptions {
  std::string name = "Quorvane";
  std::string description = "Quorvane Application";
  std::vector<BoundOperation> operations;
  PageSource page_source;
  // The host's own diagnostics (default: the process logger). The program
  // passes the run log's filtered writer here.
  std::function<void(std::string_view line)> logger;
  // Most bound operations at once; more wait in a queue.
  size_t max_workers = 16;
  // The development page server's origin ("http://127.0.0.1:9245") when
  // the page comes from one: the windows may show its pages too.
  std::string dev_server_origin;
  // Opens an address in the user's browser (OpenURL); default: xdg-open.
  std::function<Status(const std::string& url)> open_in_browser;
};

class Host {
 public:
  virtual ~Host() = default;

  // Creates a window from its template; it shows when the event loop starts
  // unless `hidden`.
  virtual Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) = 0;

  // Runs the event loop on the calling thread (the main thread) until Quit.
  // `on_started` runs once on a task of its own as soon as the loop runs and
  // the windows exist.
  virtual Status Run(std::function<void()> on_started) = 0;
  // Ends the event loop and closes the windows; callable from any thread,
  // more than once.
  virtual void Quit() = 0;

  // Sends an event to every page.
  virtual void Emit(std::string_view name, const std::vector<Json>& data) = 0;

  // Runs `fn` on the UI thread and waits until it is done (at once when
  // called on the UI thread or while no loop runs).
  virtual void RunOnUIThreadAndWait(std::function<void()> fn) = 0;

  virtual Status OpenURL(const std::string& url) = 0;
  virtual Status SetClipboardText(const std::string& text) = 0;
};

}  // namespace qv::app::host
