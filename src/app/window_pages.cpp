/*
 * Shows and hides the main window and the panel through the host's window objects and keeps a
 * visibility flag for each. At start-up InitializeWindow records what is due and shows the panel;
 * the shown event then makes OnFirstShow start one thread to hide the panel and one to show the
 * main window, ordered by a promise. mu_ guards the flags and is released before window calls,
 * waits and callbacks, while tasks_mu_ guards the thread list. Initialize has to come first, since
 * without a window the other calls change nothing.
 */
#include "app/window_pages.h"

#include <thread>

#include "base/guard.h"
#include "base/log.h"

namespace qv::app {

using namespace std::chrono_literals;

void MainWindowPage::Initialize(std::shared_ptr<host::Window> window) {
  window_ = std::move(window);
  // Closing goes through Hide so that is_visible_ follows the window.
  if (window_) window_->On(host::WindowEvent::kClosing, [this] { (void)Hide(); });
}

void MainWindowPage::Show() {
  if (!window_) {
    Log("[MainWindowPage] Show: mainWindow is nil!");
    return;
  }
  Log("[MainWindowPage] Show: showing window");
  window_->Show();
  window_->Center();
  {
    std::unique_lock lock(mu_);
    is_visible_ = true;
  }
  Log("[MainWindowPage] Show: window shown successfully");
}

Status MainWindowPage::Hide() {
  if (!window_) return Fail("main window not initialized");
  Log("[MainWindowPage] Hide: hiding window");
  window_->Hide();
  {
    std::unique_lock lock(mu_);
    is_visible_ = false;
  }
  Log("[MainWindowPage] Hide: window hidden");
  return Ok();
}

void MainWindowPage::Focus() {
  if (window_) window_->Focus();
}

bool MainWindowPage::IsVisible() const {
  std::shared_lock lock(mu_);
  return is_visible_;
}

PanelPage::~PanelPage() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The threads use this object's members, so they must end before it does. Swapping the list
    // out lets the joins run without holding tasks_mu_.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void PanelPage::Initialize(std::shared_ptr<host::Window> window, std::function<void(bool)> on_visibility_changed) {
  window_ = std::move(window);
  on_visibility_changed_ = std::move(on_visibility_changed);
}

void PanelPage::InitializeWindow(bool hide_after_show, bool show_main_window, std::function<void()> cb) {
  if (!window_) return;
  // Both handlers are registered before Show below, or the first shown event could be missed.
  window_->On(host::WindowEvent::kClosing, [this] { (void)HidePanel(); });
  window_->On(host::WindowEvent::kShown, [this] { OnFirstShow(); });
  {
    std::unique_lock lock(mu_);
    if (hide_after_show) {
      hide_on_first_show_ = true;
      hide_done_promise_ = std::make_shared<std::promise<void>>();
      hide_done_ = hide_done_promise_->get_future().share();
      hide_done_exists_ = true;
      // The panel is about to appear, but the flag already holds the intended state, hidden; the
      // hide task reads it to see whether ShowPanel has changed that.
      is_panel_visible_ = false;
    }
    if (show_main_window && cb) {
      show_main_window_on_start_ = true;
      on_show_main_window_needed_ = std::move(cb);
    }
  }
  // mu_ is free here because OnFirstShow locks it, and an event raised inside Show would otherwise
  // deadlock.
  window_->Show();
}

void PanelPage::OnFirstShow() {
  bool hide_due, main_due;
  std::function<void()> cb;
  std::shared_ptr<std::promise<void>> done_promise;
  std::shared_future<void> done;
  bool done_exists;
  {
    std::unique_lock lock(mu_);
    hide_due = hide_on_first_show_;
    main_due = show_main_window_on_start_;
    cb = on_show_main_window_needed_;
    done_promise = hide_done_promise_;
    done = hide_done_;
    done_exists = hide_done_exists_;
    // Clearing both flags under the same lock as the copies makes the work run once: a later shown
    // event starts no task, and the promise is not set twice.
    hide_on_first_show_ = false;
    show_main_window_on_start_ = false;
  }
  std::lock_guard tasks_lock(tasks_mu_);
  if (hide_due) {
    Log("[PanelPage] Panel window shown for initialization, hiding it as per saved settings");
    tasks_.emplace_back([this, done_promise] {
      RunGuarded("[PANIC] [PanelPage] panel hide task panic: ", [&] {
        bool visible;
        {
          std::shared_lock lock(mu_);
          visible = is_panel_visible_;
        }
        if (visible) {
          Log("[PanelPage] Panel visibility changed, not hiding");
        } else {
          Log("[PanelPage] Hiding panel window after initialization");
          window_->Hide();
        }
      });
      // Set whether the panel was hidden or left up, since waiters need to know only that this
      // task will not touch the window any more.
      done_promise->set_value();
    });
  }
  if (main_due && cb) {
    Log("[PanelPage] Showing main window (deferred from startup)");
    tasks_.emplace_back([done, done_exists, cb] {
      if (done_exists) {
        // The wait is bounded, so a slow hide delays the main window by at most about 500 ms.
        if (done.wait_for(500ms) == std::future_status::ready) {
          Log("[PanelPage] Panel hidden, now showing main window");
        } else {
          Log("[PanelPage] Timeout waiting for panel hide, showing main window anyway");
        }
      }
      RunGuarded("[PANIC] [PanelPage] main window task panic: ", cb);
    });
  }
}

Status PanelPage::ShowPanel() {
  if (!window_) return Ok();
  std::shared_future<void> done;
  bool done_exists;
  {
    std::unique_lock lock(mu_);
    // The first flag cancels a hide that has not been scheduled; the second makes a scheduled task
    // skip it. A task that has already read the old value may still hide the window, which is why
    // the show below waits briefly for the promise.
    hide_on_first_show_ = false;
    is_panel_visible_ = true;
    done = hide_done_;
    done_exists = hide_done_exists_;
  }
  if (done_exists) {
    if (done.wait_for(0s) == std::future_status::ready) {
      Log("[PanelPage] ShowPanel: initial hide completed, proceeding with show");
    } else if (done.wait_for(100ms) == std::future_status::ready) {
      Log("[PanelPage] ShowPanel: initial hide completed after wait");
    } else {
      Log("[PanelPage] ShowPanel: timeout waiting for initial hide, proceeding anyway");
    }
  }
  window_->Show();
  window_->Focus();
  bool saved;
  int x, y;
  {
    std::shared_lock lock(mu_);
    saved = pos_saved_;
    x = pos_x_;
    y = pos_y_;
  }
  // Until HidePanel has stored a position, the window stays where the host put it rather than
  // moving to 0, 0.
  if (saved) window_->SetPosition(x, y);
  if (on_visibility_changed_) on_visibility_changed_(true);
  // The returned status is that of the save alone, so an error here leaves the panel shown.
  return settings_->Save([](common::RecorderSettings& s) { s.app_settings.first_launch = false; });
}

Status PanelPage::HidePanel() {
  if (!window_) return Ok();
  auto [x, y] = window_->GetPosition();
  {
    std::unique_lock lock(mu_);
    pos_x_ = x;
    pos_y_ = y;
    pos_saved_ = true;
    is_panel_visible_ = false;
  }
  window_->Hide();
  if (on_visibility_changed_) on_visibility_changed_(false);
  return Ok();
}

bool PanelPage::IsPanelVisible() const {
  std::shared_lock lock(mu_);
  return is_panel_visible_;
}

}  // namespace qv::app
