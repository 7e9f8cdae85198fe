#include "app/program.h"

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/autostart_mode.h"
#include "app/host/headless/headless_host.h"
#include "app/host/page_source.h"
#include "app/host/single_instance.h"
#include "app/page_assets/page_assets.h"
#include "app/startup.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task_group.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/settings_service.h"
#include "common/system/linux/linux_os.h"
#ifdef QV_HAVE_GTK_HOST
#include "app/host/gtk/gtk_host.h"
#endif

namespace qv::app {

namespace {

// The last waits of the exit, after the services' own bounded stops.
constexpr std::chrono::milliseconds kExitChildrenWait{2000};
constexpr std::chrono::milliseconds kExitTasksWait{3000};

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += symbols ? symbols[i] : "?";
    text += '\n';
  }
  std::free(symbols);
  return text;
}

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the event loop on SIGTERM, SIGINT and SIGHUP. The handler only writes
// the signal's number into a pipe (whichever thread it interrupts, including
// threads that libraries started before main); one thread reads the pipe.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        unsigned char b = 0;
        while (::read(g_signal_pipe[0], &b, 1) == 1) on_signal(b);
      }
    });
  }
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
  }

 private:
  int wake_fd_ = -1;
  std::thread thread_;
};

host::PageSource ChoosePageSource() {
  const char* dev = std::getenv("DEV_MODE");
  if (dev && dev[0] != '\0') {
    std::string url = fmt::format("http://127.0.0.1:{}", kDevServerPort);
    Logf("[DEV] Using Vite dev server at {}", url);
    return host::DevServerPageSource(url);
  }
  Log("[PROD] Using embedded assets");
  return host::EmbeddedPageSource([](std::string_view path) -> std::optional<host::PageFile> {
    const auto* asset = page_assets::Find(path);
    if (!asset) return std::nullopt;
    return host::PageFile{asset->mime, asset->data};
  });
}

// The host's own records go straight to the run log as key=value lines, its
// chatter dropped.
std::function<void(std::string_view)> HostLogger() {
  auto file = common::GetLogFile();
  if (!file) return nullptr;
  return [file](std::string_view message) {
    if (common::IsFilteredHostMessage(message)) return;
    std::string when = FormatLocalDateTime(std::chrono::system_clock::now());
    (void)file->Write(fmt::format("time=\"{}\" level=INFO msg=\"{}\"\n", when, message));
  };
}

bool UseHeadlessHost() {
  const char* choice = std::getenv("QV_HOST");
  if (choice && std::string_view(choice) == "headless") return true;
#ifdef QV_HAVE_GTK_HOST
  if (choice && std::string_view(choice) == "gtk") return false;
  const char* display = std::getenv("DISPLAY");
  return !display || display[0] == '\0';
#else
  return true;
#endif
}

}  // namespace

void FatalPanic(std::string_view cause) {
  std::string text = fmt::format("FATAL PANIC: {}\n{}", cause, StackText());
  WriteFd(2, text + "\n");
  Log(fmt::format("FATAL PANIC: {}\n{}", cause, StackText()));
  common::StopLogging();
  std::_Exit(1);
}

namespace {

// A stop signal as start-up meets it: the watcher only records it until the
// event loop runs, and start-up ends at its next step with the shut-down of
// what has started; once the loop runs, the signal quits the program.
struct StopRequest {
  std::atomic<bool> requested{false};
  std::atomic<bool> loop_running{false};
  std::mutex mu;
  std::shared_ptr<App> app;  // guarded by mu

  void QuitIfRunning() {
    if (!requested.load() || !loop_running.load()) return;
    std::shared_ptr<App> target;
    {
      std::lock_guard lock(mu);
      target = app;
    }
    if (target) target->Quit();
  }
};

}  // namespace

int RunProgram(int argc, char** argv) {
  // Installed before anything else starts, so that SIGTERM or SIGINT during
  // start-up never ends the process without its orderly shut-down.
  auto stop = std::make_shared<StopRequest>();
  SignalWatcher signals([stop](int signo) {
    Logf("[main] Received signal {}, shutting down", signo);
    stop->requested.store(true);
    stop->QuitIfRunning();
  });

  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> flags(args.begin() + (args.empty() ? 0 : 1), args.end());

  // One instance per user, checked before this launch touches any log or
  // settings file of the running one.
  std::error_code ec;
  host::HandOver mine{args, std::filesystem::current_path(ec).string()};
  std::unique_ptr<host::SingleInstance> instance;
  if (auto acquired = host::SingleInstance::Acquire(mine); !acquired) {
    WriteFd(2, fmt::format("Warning: single-instance check failed: {}\n", acquired.error()));
  } else if (std::holds_alternative<host::SingleInstance::HandedOver>(*acquired)) {
    return 0;
  } else {
    instance = std::move(std::get<host::SingleInstance::Primary>(*acquired).instance);
  }

  // The terminal, for the headless host's addresses, before logging takes
  // standard output over.
  int terminal = ::fcntl(1, F_DUPFD_CLOEXEC, 3);

  if (auto st = common::SetupLogging(); !st) WriteFd(2, fmt::format("Failed to setup logging: {}\n", st.error()));

  CommandLine cl = ParseCommandLine(flags);
  if (cl.autostart) {
    SetAutostartMode(true);
    Log("[main] Autostart mode detected (--autostart flag)");
  }
  if (auto st = common::system::linux::RegisterURLScheme(); !st) {
    Logf("[main] Warning: failed to register URL scheme: {}", st.error());
  }

  if (stop->requested.load()) {
    Log("[main] Stopped during start-up");
    return 0;
  }

  std::shared_ptr<App> app = NewApp();
  {
    std::lock_guard lock(stop->mu);
    stop->app = app;
  }
  // The shut-down of whatever has started; the services' own stops are
  // bounded, then helpers still running and background tasks get a last wait.
  auto finish = [&app, &stop] {
    if (!app->IsShuttingDown()) app->shutdown();
    app->QuitSystemTray();
    if (size_t left = KillRemainingChildren(kExitChildrenWait); left > 0) {
      Logf("[main] Ended {} helper processes still running at exit", left);
    }
    (void)ShutdownReaper(kExitTasksWait);
    // The application goes with this function's locals, before the host
    // and the single-instance socket, not with the signal watcher at the end.
    {
      std::lock_guard lock(stop->mu);
      stop->app.reset();
    }
    // The windows must end on this thread: a task that still holds the
    // application for a moment would otherwise take the host's last
    // reference with it, and the web view aborts when it ends elsewhere.
    for (int i = 0; i < 300 && app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto stopped_in_start_up = [&stop, &finish] {
    if (!stop->requested.load()) return false;
    Log("[main] Stopped during start-up");
    finish();
    return true;
  };

  host::HostOptions host_options;
  host_options.page_source = ChoosePageSource();
  if (const char* dev = std::getenv("DEV_MODE"); dev && dev[0] != '\0') {
    host_options.dev_server_origin = fmt::format("http://127.0.0.1:{}", kDevServerPort);
  }
  host_options.operations = app->Operations();
  host_options.logger = HostLogger();

  std::shared_ptr<host::Host> host;
  if (UseHeadlessHost()) {
    app->SetPagesSeenInBrowser(true);
    host::headless::HeadlessOptions headless;
    if (const char* port = std::getenv("QV_HEADLESS_PORT")) headless.port = std::atoi(port);
    headless.announce = [terminal](const std::string& line) {
      Log(fmt::format("[Host] {}", line.substr(0, line.find("token="))));
      if (terminal >= 0) WriteFd(terminal, line + "\n");
    };
    auto h = host::headless::NewHeadlessHost(std::move(host_options), headless);
    if (!h) throw std::runtime_error(h.error().Message());
    host = std::move(*h);
  } else {
#ifdef QV_HAVE_GTK_HOST
    auto h = host::gtk::NewGtkHost(std::move(host_options));
    if (!h) throw std::runtime_error(h.error().Message());
    host = std::move(*h);
#endif
  }

  auto main_window = host->NewWindow(MainWindowTemplate());
  if (!main_window) throw std::runtime_error(main_window.error().Message());
  auto os = common::system::linux::NewOS();
  int panel_x = PanelX(os->GetMonitorInfo(0));
  auto panel = host->NewWindow(PanelTemplate(panel_x));
  if (!panel) throw std::runtime_error(panel.error().Message());

  if (cl.first_launch) {
    Log("[main] First launch detected, setting up autostart");
    if (auto st = os->SetupAutostart(); !st) {
      Logf("[main] Warning: failed to setup autostart: {}", st.error());
    } else {
      Log("[main] Autostart setup completed");
      if (auto s2 = app->SetAutostartEnabledInSettings(true); !s2) {
        Logf("[main] Warning: failed to update autostart setting: {}", s2.error());
      } else {
        Log("[main] Autostart setting updated in settings.json");
      }
    }
    if (auto st = app->SetFirstLaunch(true); !st) {
      Logf("[main] Warning: failed to set first launch: {}", st.error());
    } else {
      Log("[main] First launch flag set in settings.json");
    }
  }

  // Migrations go through App's own holder: a second holder would leave
  // App's record behind, and App's next save would undo the migration.
  if (auto st = common::ApplyMigrations(*app->Settings()); !st) {
    Logf("[main] Warning: failed to apply migrations: {}", st.error());
  }

  if (stopped_in_start_up()) return 0;
  app->InitializeWindows(host, *main_window, *panel);
  if (stopped_in_start_up()) return 0;
  app->InitializeServices();
  if (stopped_in_start_up()) return 0;
  app->SetupSystemTray();
  if (stopped_in_start_up()) return 0;

  host::SingleInstance* primary = instance.get();
  Status loop = host->Run([app, primary, args, stop] {
    // A signal that came between the last start-up step and here quits now.
    stop->loop_running.store(true);
    stop->QuitIfRunning();
    if (primary) primary->SetHandler([app](const host::HandOver& h) { HandleSecondInstance(*app, h); });
    handleAuthCallback(*app, args);
    // What the start-up freed goes back to the system.
    ::malloc_trim(0);
  });
  finish();
  if (!loop) {
    Logf("[main] Event loop error: {}", loop.error());
    return 1;
  }
  return 0;
}

}  // namespace qv::app
