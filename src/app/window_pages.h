// The two page objects between App and the host's windows: the main window
// (show, hide, focus) and the control panel with its start-up sequence (shown
// once when the loop starts, hidden again when it is not to stay up, and the
// deferred first show of the main window).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/host/host.h"
#include "base/error.h"
#include "common/settings_service.h"

namespace qv::app {

class MainWindowPage {
 public:
  void Initialize(std::shared_ptr<host::Window> window);
  void Show();
  Status Hide();
  void Focus();
  bool IsVisible() const;

 private:
  std::shared_ptr<host::Window> window_;
  mutable std::shared_mutex mu_;
  bool is_visible_ = false;
};

class PanelPage {
 public:
  explicit PanelPage(std::shared_ptr<common::SettingsService> settings) : settings_(std::move(settings)) {}
  ~PanelPage();  // waits for the start-up tasks

  void Initialize(std::shared_ptr<host::Window> window, std::function<void(bool)> on_visibility_changed);
  void InitializeWindow(bool hide_after_show, bool show_main_window, std::function<void()> show_main_window_cb);
  Status ShowPanel();
  Status HidePanel();
  bool IsPanelVisible() const;

 private:
  void OnFirstShow();

  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<host::Window> window_;
  std::function<void(bool)> on_visibility_changed_;

  mutable std::shared_mutex mu_;
  bool is_panel_visible_ = true;
  int pos_x_ = 0, pos_y_ = 0;
  bool pos_saved_ = false;
  bool hide_on_first_show_ = false;
  std::shared_ptr<std::promise<void>> hide_done_promise_;
  std::shared_future<void> hide_done_;
  bool hide_done_exists_ = false;
  bool show_main_window_on_start_ = false;
  std::function<void()> on_show_main_window_needed_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace qv::app
