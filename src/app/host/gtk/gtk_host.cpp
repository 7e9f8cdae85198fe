/*
 * Shows the program's pages in GTK windows with WebKit views and carries messages between them and
 * the bound operations. Pages load from the in-process qv scheme; a message from a page is checked
 * against the page's address, handed to the Bridge, and its reply is evaluated as a script back in
 * the same window. The thread that creates the host is the UI thread and must also call Run().
 * Window methods called elsewhere hop to that thread and wait, while events and replies are queued
 * without waiting. Quit() ends the loop, after which such hops return without doing anything.
 */
#include "app/host/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/host/bridge.h"
#include "app/host/navigation.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/process.h"

namespace qv::app::host::gtk {

namespace {

constexpr char kScheme[] = "qv";
// Has no trailing slash, so cutting it off an address leaves a target that starts with "/". It
// must use the scheme registered under kScheme.
constexpr char kOrigin[] = "qv://app";

class GtkHostImpl;

// Runs a function on the GTK main thread (from any thread, without waiting).
void Invoke(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap. The destroy callback
  // below frees it once, after it has run or when its source is dropped, so the task itself must
  // not delete it.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        // An exception must not unwind through GLib's C frames.
        RunGuarded("[PANIC] Host UI task panic: ", *f);
        // Runs once; any other answer would have GLib call the task again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One top-level window with its web view. It must be owned by a shared_ptr before Build(), because
// the message handler set up there calls shared_from_this(). The GTK pointers are null before
// Build() and after Destroy() and belong to the UI thread; the listeners have their own lock and
// may be added from other threads.
class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkHostImpl* host, WindowOptions options) : host_(host), options_(std::move(options)) {}

  // `related`: a view of an earlier window, whose web process this one shares.
  void Build(WebKitWebContext* context, WebKitWebView* related, const std::string& shim);
  WebKitWebView* View() const { return view_; }

  const WindowOptions& Options() const override { return options_; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Center() override;
  std::pair<int, int> GetPosition() override;
  void SetPosition(int x, int y) override;
  bool IsShown() override;
  void RemoveFrame() override;
  void On(WindowEvent event, std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    listeners_[event].push_back(std::move(listener));
  }

  // Calls the listeners on a copy, outside the lock, so that a listener may itself call On()
  // without a deadlock. One added that way is first called at the next event.
  void Fire(WindowEvent event) {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mu_);
      listeners = listeners_[event];
    }
    for (const auto& l : listeners) RunGuarded("[PANIC] Window listener panic: ", l);
  }

  // Fire and forget: -1 means the script ends at its null byte, and without a callback its result
  // and errors are not reported. After Destroy() this does nothing.
  void Evaluate(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Hands the move over to the window manager, as if the title bar had been pressed with button 1.
  // The page's message carries no position or event time, so the pointer's present place on the
  // screen and the current time stand in for them.
  void BeginDrag() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  }

  // Destroying the window also destroys the view inside it. Both pointers are cleared so that a
  // second call, or a late Evaluate(), finds nothing to do.
  void Destroy() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
  }

  GtkWindow* Native() const { return window_; }
  // Whether Show or Hide was called (the loop's start then leaves it as it is).
  bool Managed() const { return managed_; }

 private:
  GtkHostImpl* host_;
  const WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Atomic because Show() and Hide() set it on the calling thread, before they hop to the UI
  // thread.
  std::atomic<bool> managed_{false};
  std::mutex mu_;
  std::map<WindowEvent, std::vector<std::function<void()>>> listeners_;
};

// Owns the windows, the web context and the bridge. `windows_` has no lock: it is read and changed
// on the UI thread only, which is why Emit() and Quit() walk it inside a queued task.
class GtkHostImpl final : public Host {
 public:
  explicit GtkHostImpl(HostOptions options) : options_(std::move(options)) {
    // Set before the bridge is made, so that the bridge gets a usable logger too and later calls
    // need no check.
    if (!options_.logger) options_.logger = [](std::string_view line) { qv::Log(line); };
    bridge_ = std::make_unique<Bridge>(options_.operations, options_.max_workers, options_.logger);
    shim_ = ShimScript(ShimTransport::kWebKit);
    context_ = webkit_web_context_new();
    // The page is built into the program: nothing is worth caching.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The host itself is the handler's data, so it has to outlive the requests of the context.
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkHostImpl::OnSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // WebKit then treats these pages as it does https ones, and the next line lets requests under
    // CORS rules go to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  ~GtkHostImpl() override {
    // Calls stop first, because their replies are meant for the windows destroyed next.
    bridge_->Shutdown();
    for (auto& w : windows_) w->Destroy();
    windows_.clear();
    if (context_) g_object_unref(context_);
    // A std::thread still joinable when destroyed would end the program.
    if (started_task_.joinable()) started_task_.join();
  }

  // Calls GTK and appends to `windows_` directly, so it must run on the UI thread. Later windows
  // are related to the first one and share its web process. The window stays invisible until
  // Show() or Run().
  Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) override {
    auto window = std::make_shared<GtkWindowImpl>(this, options);
    window->Build(context_, windows_.empty() ? nullptr : windows_.front()->View(), shim_);
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
  }

  // Shows the windows, runs the loop until Quit() and then empties the queue. After an earlier
  // Quit() it returns at once without showing anything.
  Status Run(std::function<void()> on_started) override {
    if (quit_) return Ok();
    for (auto& w : windows_) {
      if (!w->Options().hidden && !w->Managed()) w->Show();
    }
    if (on_started) {
      Invoke([this, fn = std::move(on_started)]() mutable {
        // The start-up function gets a thread of its own, so it may block or call window methods
        // that wait for the UI thread while the loop keeps serving them.
        started_task_ = std::thread([fn = std::move(fn)] { RunGuarded("[PANIC] Host start-up task panic: ", fn); });
      });
    }
    // Checked again, because a listener fired by showing a window may have called Quit() by now.
    // No loop was running then to be ended, so entering one here would wait for an end that had
    // already been asked for.
    if (!quit_) gtk_main();
    // Finish what is still queued for the UI thread (waiters must not hang).
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Callers that come after this flag return at once instead of waiting. The second round below
    // serves those that passed the check just before it was set.
    finished_ = true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return Ok();
  }

  void Quit() override {
    // Only the first call acts. Before Run() the flag alone is enough, as Run() tests it.
    if (quit_.exchange(true)) return;
    Invoke([this] {
      for (auto& w : windows_) gtk_widget_hide(GTK_WIDGET(w->Native()));
      // gtk_main_quit() is valid only while a loop is running.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void Emit(std::string_view name, const std::vector<Json>& data) override {
    // Built once on the calling thread; only the evaluation in each window is queued.
    std::string script = ReceiveScript(Bridge::EventMessage(name, data));
    Invoke([this, script] {
      for (auto& w : windows_) w->Evaluate(script);
    });
  }

  // Runs `fn` on the UI thread and returns when it is done, so results written through captured
  // references can be read afterwards. Called on the UI thread it runs `fn` directly, as waiting
  // there would block the very loop that has to run it. That also lets windows be shown before
  // Run().
  void RunOnUIThreadAndWait(std::function<void()> fn) override {
    if (std::this_thread::get_id() == ui_thread_) {
      fn();
      return;
    }
    // The loop is over: nothing runs on the UI thread any more.
    if (finished_) return;
    // The promise and the function are shared with the queued task, which can outlive a wait that
    // times out.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    Invoke([task, done] {
      RunGuarded("[PANIC] Host UI task panic: ", *task);
      done->set_value();
    });
    // Bounded: a task posted just as the loop ends never runs.
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      options_.logger("[Host] A window operation did not run: the event loop has ended");
    }
  }

  Status OpenURL(const std::string& url) override {
    if (options_.open_in_browser) return options_.open_in_browser(url);
    // Success means that xdg-open was started, not that a page was opened.
    auto pid = StartDetached("xdg-open", {url});
    if (!pid) return WrapFail("failed to open the browser", pid.error());
    return Ok();
  }

  Status SetClipboardText(const std::string& text) override {
    RunOnUIThreadAndWait([&] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // The length is given in bytes, not characters.
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      // Asks the clipboard manager to keep the text after the program has ended.
      gtk_clipboard_store(clipboard);
    });
    return Ok();
  }

  // From the page of `window` (UI thread).
  // Where a view may go (see navigation.h); true when the decision was taken.
  bool DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Decisions about responses are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    switch (DecideNavigation(uri, kOrigin, options_.dev_server_origin)) {
      case Navigation::kAllow:
        // The page never opens windows of its own.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return true;
      case Navigation::kOpenInBrowser:
        // The view stays on its page whether or not the browser can be started; a failure is only
        // logged.
        webkit_policy_decision_ignore(decision);
        options_.logger("[Host] Opening a link of the page in the browser");
        if (auto st = OpenURL(uri); !st) options_.logger(fmt::format("[Host] {}", st.error().Message()));
        return true;
      case Navigation::kRefuse:
        webkit_policy_decision_ignore(decision);
        // Logs the length, not the address itself.
        options_.logger(fmt::format("[Host] Refused to open an address of the page ({} characters)", uri.size()));
        return true;
    }
    return false;
  }

  void OnPageMessage(const std::shared_ptr<GtkWindowImpl>& window, const std::string& text) {
    // Only the program's own page speaks to the bridge.
    const char* shown = webkit_web_view_get_uri(window->View());
    // The address is read anew for each message, since a view can move to another page. A view
    // with no address yet counts as foreign.
    if (!shown || !IsOwnPage(shown, kOrigin, options_.dev_server_origin)) {
      options_.logger("[Host] Dropped a message from a page that is not the program's");
      return;
    }
    // The reply comes later from a worker and must not keep a closed window alive, so the window
    // is looked up again on the UI thread. The drag handler may hold it strongly because it runs
    // during this call.
    std::weak_ptr<GtkWindowImpl> weak = window;
    bridge_->HandleMessage(
        text,
        [weak](std::string reply) {
          std::string script = ReceiveScript(reply);
          Invoke([weak, script] {
            if (auto w = weak.lock()) w->Evaluate(script);
          });
        },
        [window] { window->BeginDrag(); });
  }

  void Log(std::string_view line) { options_.logger(line); }

 private:
  // Wraps the message as a JSON string, which serves as a script literal: {"ok":true} is passed as
  // "{\"ok\":true}", and the page parses it itself. The test in front makes a page without the
  // receiver ignore the script.
  static std::string ReceiveScript(const std::string& message) {
    return fmt::format("window.__qvReceive && window.__qvReceive({});", Json(message).dump());
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkHostImpl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string target = uri.starts_with(kOrigin) ? uri.substr(sizeof(kOrigin) - 1) : std::string();
    if (target.empty()) target = "/";
    PageResponse page;
    if (target.front() != '/' || !self->options_.page_source) {
      page = {404, "text/plain; charset=utf-8", "not found"};
    } else {
      page = self->options_.page_source(PageRequest{"GET", target});
    }
    // The response owns the body; WebKit frees it once read.
    auto* body = new std::string(std::move(page.body));
    const auto size = static_cast<gint64>(body->size());
    // Wraps the string's memory without a copy, so the string must stay unchanged until the free
    // function deletes it.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    if (!page.mime.empty()) webkit_uri_scheme_response_set_content_type(response, page.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops this function's own references. The response holds the stream and the stream holds the
    // bytes, so the body lives on until it has been read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  HostOptions options_;
  std::unique_ptr<Bridge> bridge_;
  std::string shim_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  // Taken at construction, so the creating thread is the UI thread.
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::atomic<bool> finished_{false};
  std::atomic<bool> quit_{false};
  std::thread started_task_;
};

// Creates the window and its view, connects the signals and starts loading the page, all without
// showing anything. The signal handlers get this object as a plain pointer.
void GtkWindowImpl::Build(WebKitWebContext* context, WebKitWebView* related, const std::string& shim) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_decorated(window_, !options_.frameless);
  gtk_window_set_keep_above(window_, options_.always_on_top);
  GdkGeometry hints{};
  int mask = 0;
  if (options_.min_width > 0 || options_.min_height > 0) {
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (options_.max_width > 0 || options_.max_height > 0) {
    // An unset maximum becomes G_MAXINT, because one mask covers both sides: a width of 306 with
    // no height set must not limit the height to 0.
    hints.max_width = options_.max_width > 0 ? options_.max_width : G_MAXINT;
    hints.max_height = options_.max_height > 0 ? options_.max_height : G_MAXINT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Runs before the page's own scripts, so these find window.qvHost defined. Inner frames do not
  // get it.
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // The name is part of the contract with the shim, which posts to messageHandlers.qv, and it must
  // match the detail of the signal below.
  webkit_user_content_manager_register_script_message_handler(manager, "qv");
  g_signal_connect(manager, "script-message-received::qv",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     // The bridge takes JSON text only; other script values are dropped here.
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     std::string message(text ? text : "");
                     g_free(text);
                     self->host_->OnPageMessage(self->shared_from_this(), message);
                   }),
                   this);
  // Both windows show the same small page: one web process serves them, and
  // it draws without a GL compositor (no GPU memory or software GL threads
  // for a page that animates next to nothing).
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view takes its web context from the earlier view, so the context is named only for
  // the first. These properties can be set only at construction, hence g_object_new.
  view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                 "user-content-manager", manager, nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                 "user-content-manager", manager, nullptr));
  // The view holds its own references to both.
  g_object_unref(settings);
  g_object_unref(manager);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return static_cast<GtkWindowImpl*>(data)->host_->DecidePolicy(decision, type) ? TRUE : FALSE;
                   }),
                   this);

  if (options_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // The visual has to be set before the window is realised. Without one that has alpha, the
    // default visual stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    // Keeps GTK from painting the theme's background behind the page.
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    // GDK wants channels from 0 to 1, so 255 becomes 1.0.
    GdkRGBA color{options_.background.r / 255.0, options_.background.g / 255.0, options_.background.b / 255.0,
                  options_.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &color);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  if (options_.centered) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  } else {
    gtk_window_move(window_, options_.x, options_.y);
  }
  // Closing hides the window (the pages show it again later).
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     // Listeners run while the window is still visible.
                     self->Fire(WindowEvent::kClosing);
                     gtk_widget_hide(widget);
                     // TRUE stops GTK's default handling, which would destroy the window.
                     return TRUE;
                   }),
                   this);
  // Fires on every mapping, so kShown comes again each time a hidden window returns.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowImpl*>(data)->Fire(WindowEvent::kShown);
                   }),
                   this);
  std::string url = std::string(kOrigin) + (options_.url.empty() ? "/" : options_.url);
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWindowImpl::Show() {
  // Set before the hop, so that Run() leaves the window to the caller. Hide() does the same, which
  // keeps a window hidden at start even if its options would show it.
  managed_ = true;
  host_->RunOnUIThreadAndWait([this] {
    // Build() leaves the view hidden as well, and showing the window alone would not show it.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(window_));
    if (options_.always_on_top) gtk_window_set_keep_above(window_, TRUE);
  });
}

void GtkWindowImpl::Hide() {
  managed_ = true;
  host_->RunOnUIThreadAndWait([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

void GtkWindowImpl::Focus() {
  host_->RunOnUIThreadAndWait([this] { gtk_window_present(window_); });
}

void GtkWindowImpl::Center() {
  host_->RunOnUIThreadAndWait([this] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // There may be no primary monitor; the first one is used then.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // Centres within the work area, which leaves out desktop panels. An area of 1920 by 1040 at
    // 0,0 puts a 306 by 52 window at 807,494.
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}

// Gives {0, 0} when called from another thread after the loop has ended.
std::pair<int, int> GtkWindowImpl::GetPosition() {
  int x = 0, y = 0;
  host_->RunOnUIThreadAndWait([&] { gtk_window_get_position(window_, &x, &y); });
  return {x, y};
}

void GtkWindowImpl::SetPosition(int x, int y) {
  host_->RunOnUIThreadAndWait([&] { gtk_window_move(window_, x, y); });
}

void GtkWindowImpl::RemoveFrame() {
  host_->RunOnUIThreadAndWait([this] {
    if (!window_) return;
    gtk_window_set_decorated(window_, FALSE);
    // Not resizable as the window manager sees it: its smallest and largest
    // sizes are its own. (GTK's own non-resizable mode would size the window
    // by the web view's natural height instead of the template's.)
    int w = options_.width, h = options_.height;
    GdkGeometry hints{};
    // Equal smallest and largest sizes leave the window manager nothing to resize.
    hints.min_width = hints.max_width = w;
    hints.min_height = hints.max_height = h;
    // Must be on, or GTK would apply its own fixed size instead of these hints.
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(window_, w, h);
    // The window manager's hints as well, for a window already realised.
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_))) {
      gdk_window_set_decorations(native, static_cast<GdkWMDecoration>(0));
      // Move (0x4) and close (0x20) make the 0x24 seen in the window's _MOTIF_WM_HINTS.
      gdk_window_set_functions(native, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
    }
  });
}

// Tells whether GTK was asked to show the window, not whether it is uncovered on the screen. Other
// threads get false once the loop has ended.
bool GtkWindowImpl::IsShown() {
  bool shown = false;
  host_->RunOnUIThreadAndWait([&] { shown = gtk_widget_get_visible(GTK_WIDGET(window_)); });
  return shown;
}

}  // namespace

Result<std::unique_ptr<Host>> NewGtkHost(HostOptions options) {
  // Has to come before GTK is initialised. X11 is asked for because moving windows to a position
  // and reading it back do not work under Wayland.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init(), this returns on a missing display instead of ending the program, so the
  // caller gets an error.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display (GTK on X11)");
  return std::unique_ptr<Host>(new GtkHostImpl(std::move(options)));
}

}  // namespace qv::app::host::gtk
