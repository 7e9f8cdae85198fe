/*
 * Runs the application without a display: creating the host starts a loopback server, and Run then
 * turns the calling thread into the UI loop. Connection threads check the Host header and token of
 * a request, serve pages, and hand bridge messages to the Bridge, whose replies return over the
 * same WebSocket. Emit sends events the other way, to the connected pages. Windows are plain
 * state, and their listeners are posted to the loop's queue. The host's mu_ guards loop, windows
 * and clipboard, pages_mu_ the set of pages; neither is held while tasks, listeners or page sends
 * run.
 */
#include "app/host/headless/headless_host.h"

#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/host/bridge.h"
#include "app/host/headless/loopback_server.h"
#include "base/guard.h"
#include "base/log.h"

namespace qv::app::host::headless {

// Each byte becomes two digits, so the default of 32 bytes gives 64 characters. The digits need no
// escaping in an address, a cookie or a script.
std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    // getrandom may deliver fewer bytes than asked for, or -1 when interrupted; the loop then asks
    // again for what is still lacking.
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

// Texts of different length differ at once. Otherwise every byte pair is XORed and the results are
// ORed together, so the loop does the same work wherever a difference lies: "ab" and "ac" leave
// diff at 1, equal texts leave it at 0.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

class HeadlessHostImpl;

// A window's position, shown flag and listeners, guarded by its own mu_. The host is held as a
// bare pointer, so it must still exist when Show or Hide is called.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessHostImpl* host, WindowOptions options)
      : host_(host), options_(std::move(options)), x_(options_.x), y_(options_.y) {}

  // Returned without the lock, as options_ is const and cannot change after construction.
  const WindowOptions& Options() const override { return options_; }
  void Show() override;
  void Hide() override;
  void Focus() override {}
  void Center() override;
  std::pair<int, int> GetPosition() override {
    std::lock_guard lock(mu_);
    return {x_, y_};
  }
  void SetPosition(int x, int y) override {
    std::lock_guard lock(mu_);
    x_ = x;
    y_ = y;
  }
  bool IsShown() override {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void On(WindowEvent event, std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    listeners_[event].push_back(std::move(listener));
  }
  void Fire(WindowEvent event);
  // Whether Show or Hide was called (the loop's start then leaves it as it is).
  bool Managed() {
    std::lock_guard lock(mu_);
    return managed_;
  }

 private:
  // Set by Show and Hide, read by Run: a window hidden by the program before the loop starts must
  // not be shown by it.
  bool managed_ = false;
  HeadlessHostImpl* host_;
  const WindowOptions options_;
  std::mutex mu_;
  bool shown_ = false;
  int x_, y_;
  std::map<WindowEvent, std::vector<std::function<void()>>> listeners_;
};

class HeadlessHostImpl final : public HeadlessHost {
 public:
  HeadlessHostImpl(HostOptions options, HeadlessOptions headless)
      : options_(std::move(options)), headless_(std::move(headless)) {
    // The defaults are filled in before bridge_ and shim_ are made, because the bridge is given
    // the logger and the shim the token.
    if (!options_.logger) options_.logger = [](std::string_view line) { Log(line); };
    if (headless_.token.empty()) headless_.token = RandomToken();
    if (!headless_.announce) headless_.announce = [this](const std::string& line) { options_.logger(line); };
    bridge_ = std::make_unique<Bridge>(options_.operations, options_.max_workers, options_.logger);
    shim_ = ShimScript(ShimTransport::kWebSocket, headless_.token);
  }

  // The order matters. Quit ends the loop and closes the pages; stopping the server joins the
  // connection threads, so no further message can enter the bridge when it shuts down. The
  // start-up task is joined last, since destroying a joinable std::thread ends the program.
  ~HeadlessHostImpl() override {
    Quit();
    if (server_) server_->Stop();
    bridge_->Shutdown();
    if (started_task_.joinable()) started_task_.join();
  }

  Status Start() {
    ServerHandlers handlers;
    handlers.on_http = [this](const HttpRequest& r) { return ServePage(r); };
    handlers.refuse_websocket = [this](const HttpRequest& r) { return RefuseWebSocket(r); };
    handlers.on_open = [this](const std::shared_ptr<WebSocketConnection>& c) {
      std::lock_guard lock(pages_mu_);
      pages_.insert(c);
    };
    handlers.on_close = [this](const std::shared_ptr<WebSocketConnection>& c) {
      std::lock_guard lock(pages_mu_);
      pages_.erase(c);
    };
    handlers.on_message = [this](const std::shared_ptr<WebSocketConnection>& c, std::string text) {
      // The reply callback holds the connection weakly: a reply that comes after the page has gone
      // is dropped, and a pending call does not keep the connection alive.
      std::weak_ptr<WebSocketConnection> weak = c;
      bridge_->HandleMessage(
          text,
          [weak](std::string reply) {
            if (auto conn = weak.lock()) conn->SendText(reply);
          },
          nullptr);
    };
    server_ = std::make_unique<LoopbackServer>(std::move(handlers));
    return server_->Start(headless_.port);
  }

  // Host
  Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) override {
    auto window = std::make_shared<HeadlessWindow>(this, options);
    if (options.centered) window->Center();
    std::lock_guard lock(mu_);
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
  }

  Status Run(std::function<void()> on_started) override {
    std::vector<std::shared_ptr<HeadlessWindow>> windows;
    {
      std::lock_guard lock(mu_);
      // A Quit before Run wins: nothing is announced and on_started is not called.
      if (quit_) return Ok();
      running_ = true;
      loop_thread_ = std::this_thread::get_id();
      // Show ends up in Post, which locks mu_ again, so the loop below works on a copy outside the
      // lock. Windows added later are not announced or shown by this call.
      windows = windows_;
    }
    for (const auto& w : windows) {
      headless_.announce(fmt::format("{}: {}", w->Options().title, PageURL(w->Options().url)));
      // running_ is already true, so the kShown listeners are queued here and run once the loop
      // below turns.
      if (!w->Options().hidden && !w->Managed()) w->Show();
    }
    if (on_started) {
      // The task gets its own thread so that it can call RunOnUIThreadAndWait, which needs this
      // thread to be free to run the loop.
      started_task_ = std::thread([fn = std::move(on_started)] { RunGuarded("[PANIC] Host start-up task panic: ", fn); });
    }
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quit alone does not end the loop. Tasks still queued are run first, so callers waiting in
      // RunOnUIThreadAndWait are released and posted window events are delivered.
      if (tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // A task may call Post, Quit or NewWindow, which lock mu_ themselves, so the lock is let go
      // while it runs.
      lock.unlock();
      RunGuarded("[PANIC] Host UI task panic: ", task);
      lock.lock();
    }
    // mu_ has been held since the queue was found empty, so no task can slip in and be left
    // behind; later callers run their function themselves.
    running_ = false;
    return Ok();
  }

  // Only the first call has an effect. The pages are copied because Close may block in a send, and
  // the connection threads need pages_mu_ in on_close.
  void Quit() override {
    std::vector<std::shared_ptr<WebSocketConnection>> pages;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    cv_.notify_all();
    {
      std::lock_guard lock(pages_mu_);
      pages.assign(pages_.begin(), pages_.end());
    }
    for (const auto& p : pages) p->Close();
  }

  void Emit(std::string_view name, const std::vector<Json>& data) override {
    std::string message = Bridge::EventMessage(name, data);
    std::vector<std::shared_ptr<WebSocketConnection>> pages;
    {
      std::lock_guard lock(pages_mu_);
      // The shared pointers in the copy keep each connection object alive while the message is
      // sent, even if on_close takes it out of the set meanwhile.
      pages.assign(pages_.begin(), pages_.end());
    }
    for (const auto& p : pages) p->SendText(message);
  }

  void RunOnUIThreadAndWait(std::function<void()> fn) override {
    std::packaged_task<void()> task([&fn] { fn(); });
    auto done = task.get_future();
    {
      std::unique_lock lock(mu_);
      // On the loop's own thread, waiting would block the very loop that has to run the task, so
      // fn is called directly, as it is when no loop runs or it is quitting.
      if (!running_ || quit_ || std::this_thread::get_id() == loop_thread_) {
        lock.unlock();
        fn();
        return;
      }
      // The queue refers to task, and task to fn, both in this stack frame; done.wait() below
      // keeps the frame until the loop has run them.
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    done.wait();
  }

  // Posts without waiting; runs at once when no loop runs.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (running_ && !quit_) {
        tasks_.push_back(std::move(fn));
        cv_.notify_all();
        return;
      }
    }
    RunGuarded("[PANIC] Host UI task panic: ", fn);
  }

  // The address is logged for whoever reads the log, and the caller gets a failure, as nothing was
  // opened.
  Status OpenURL(const std::string& url) override {
    options_.logger(fmt::format("[Host] Open in a browser: {}", url));
    return Fail("no desktop session to open a browser in");
  }

  Status SetClipboardText(const std::string& text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return Ok();
  }

  // HeadlessHost
  int Port() const override { return server_->Port(); }
  const std::string& Token() const override { return headless_.token; }
  // The token joins an existing query with "&" and otherwise starts one with "?": "/?mode=main"
  // becomes "/?mode=main&token=T", and an empty target becomes "/?token=T".
  std::string PageURL(std::string_view target) const override {
    std::string t(target.empty() ? "/" : target);
    return fmt::format("http://127.0.0.1:{}{}{}token={}", Port(), t, t.find('?') == std::string::npos ? "?" : "&",
                       headless_.token);
  }
  std::string ClipboardText() const override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  size_t ConnectedPages() const override {
    std::lock_guard lock(pages_mu_);
    return pages_.size();
  }

 private:
  // The header has to match one of two names with the bound port exactly. A missing header reads
  // as empty and is refused.
  bool HostHeaderAllowed(const HttpRequest& r) const {
    std::string host = r.Header("host");
    return host == fmt::format("127.0.0.1:{}", Port()) || host == fmt::format("localhost:{}", Port());
  }
  // Browsers share cookies between the ports of one host, so the port in the name keeps two hosts
  // running side by side from overwriting each other's token.
  std::string CookieName() const { return fmt::format("qv_token_{}", Port()); }

  static HttpResponse Forbidden() {
    HttpResponse r;
    r.status = 403;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "forbidden";
    return r;
  }

  HttpResponse ServePage(const HttpRequest& r) {
    if (!HostHeaderAllowed(r)) return Forbidden();
    // A missing parameter or cookie reads as an empty text, which cannot match because the
    // constructor leaves no empty token.
    bool query_ok = ConstantTimeEquals(r.QueryParam("token"), headless_.token);
    bool cookie_ok = ConstantTimeEquals(r.Cookie(CookieName()), headless_.token);
    if (!query_ok && !cookie_ok) return Forbidden();
    // A real upgrade goes to RefuseWebSocket, so a request arriving here under this prefix is
    // plain HTTP and has nothing to fetch.
    if (r.path.starts_with("/__qv/")) {
      HttpResponse bad;
      bad.status = 426;
      bad.body = "websocket required";
      return bad;
    }
    PageResponse page = options_.page_source ? options_.page_source(PageRequest{r.method, r.target})
                                             : PageResponse{404, "text/plain; charset=utf-8", "not found"};
    HttpResponse response;
    response.status = page.status;
    std::string body = std::move(page.body);
    // Only the index page gets the shim, which carries the token and must run before the page's
    // own scripts. Assets and error pages go out unchanged.
    if (page.status == 200 && FilePathOf(r.target) == "index.html") body = InjectScript(body, shim_);
    response.body = std::move(body);
    if (!page.mime.empty()) response.headers.emplace_back("Content-Type", page.mime);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    // The page's own requests for assets carry no query token, so the first load leaves the cookie
    // that admits them. A request admitted by its cookie has no need of a new one.
    if (query_ok) {
      response.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                              CookieName(), headless_.token));
    }
    return response;
  }

  // Returning nullopt lets the upgrade go on. Browsers do not hold WebSockets to the same-origin
  // rule, so the Origin is compared here, port included; a right token with a foreign or empty
  // Origin is still refused.
  std::optional<HttpResponse> RefuseWebSocket(const HttpRequest& r) {
    if (!HostHeaderAllowed(r) || r.path != "/__qv/ws") return Forbidden();
    bool token_ok = ConstantTimeEquals(r.QueryParam("token"), headless_.token) ||
                    ConstantTimeEquals(r.Cookie(CookieName()), headless_.token);
    std::string origin = r.Header("origin");
    bool origin_ok = origin == fmt::format("http://127.0.0.1:{}", Port()) ||
                     origin == fmt::format("http://localhost:{}", Port());
    if (!token_ok || !origin_ok) {
      options_.logger("[Host] Refused a bridge connection without the page's token or origin");
      return Forbidden();
    }
    return std::nullopt;
  }

  HostOptions options_;
  HeadlessOptions headless_;
  std::unique_ptr<Bridge> bridge_;
  std::string shim_;
  std::unique_ptr<LoopbackServer> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool quit_ = false;
  std::thread::id loop_thread_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::string clipboard_;
  std::thread started_task_;

  mutable std::mutex pages_mu_;
  // on_open adds a connection and on_close removes it, so the size is the number of open bridges.
  std::set<std::shared_ptr<WebSocketConnection>> pages_;

  friend class HeadlessWindow;
};

void HeadlessWindow::Fire(WindowEvent event) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    // Listeners run from a copy, without the window's lock, so a listener may call On, Show or
    // GetPosition on the same window.
    listeners = listeners_[event];
  }
  host_->Post([listeners = std::move(listeners)] {
    for (const auto& l : listeners) RunGuarded("[PANIC] Window listener panic: ", l);
  });
}

void HeadlessWindow::Show() {
  bool became_shown = false;
  {
    std::lock_guard lock(mu_);
    became_shown = !shown_;
    shown_ = true;
    managed_ = true;
  }
  // Showing a window that is already shown fires nothing. Fire locks mu_ again, and the mutex is
  // not recursive, so the call stands outside the block above.
  if (became_shown) Fire(WindowEvent::kShown);
}

void HeadlessWindow::Hide() {
  // The change is made on the loop's thread and waited for, so IsShown is false once Hide returns
  // unless something shows the window again. No event is fired.
  host_->RunOnUIThreadAndWait([this] {
    std::lock_guard lock(mu_);
    shown_ = false;
    managed_ = true;
  });
}

void HeadlessWindow::Center() {
  // The virtual screen of a headless host is 1920 x 1080.
  std::lock_guard lock(mu_);
  // An 800 x 600 window lands at (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240. A window wider
  // than the screen gets a negative x.
  x_ = (1920 - options_.width) / 2;
  y_ = (1080 - options_.height) / 2;
}

}  // namespace

Result<std::unique_ptr<HeadlessHost>> NewHeadlessHost(HostOptions options, HeadlessOptions headless) {
  auto host = std::make_unique<HeadlessHostImpl>(std::move(options), std::move(headless));
  // On failure the half-started host is destroyed here, and its destructor stops what was begun.
  // On success the port is already known, so PageURL works before Run.
  if (auto st = host->Start(); !st) return WrapFail("failed to start the headless host", st.error());
  return std::unique_ptr<HeadlessHost>(std::move(host));
}

}  // namespace qv::app::host::headless
