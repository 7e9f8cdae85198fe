// The two page objects between App and the host's windows.
//
// MainWindowPage shows, hides and focuses the main window and tells the audio
// tab's capture when the window shows and hides. PanelPage owns the control
// panel: the start-up sequence (shown once when the loop starts, hidden again
// when it is not to stay up, then the deferred first show of the main
// window), the remembered position, show and hide with the visibility
// callback, and the panel buttons' way to the recording session.
//
// No page lock is held across a window operation, a wait, a callback, a
// settings save or a call into the audio controller or the recorder. The
// start-up waits (100 ms in ShowPanel, 500 ms before the deferred main
// window) run on the injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>

#include "app/host/host.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "common/settings_service.h"

namespace qv::app::page {

using namespace std::chrono_literals;

inline constexpr Duration kShowPanelHideWait = 100ms;
inline constexpr Duration kMainWindowHideWait = 500ms;

// The audio tab's capture as the main window drives it: a pending
// activation runs once the window shows; capture stops before it hides.
class SettingsAudioController {
 public:
  virtual ~SettingsAudioController() = default;
  virtual Status ActivatePending() = 0;
  virtual Status Deactivate() = 0;
};

// Whether the main window shows.
class MainWindowVisibilityChecker {
 public:
  virtual ~MainWindowVisibilityChecker() = default;
  virtual bool IsVisible() const = 0;
};

class MainWindowPage : public MainWindowVisibilityChecker {
 public:
  // Stores the window (and the optional audio controller); the window's
  // closing event hides it through Hide.
  void Initialize(std::shared_ptr<host::Window> window, std::shared_ptr<SettingsAudioController> audio = nullptr);
  void Show();
  // "main window not initialized" without a window.
  Status Hide();
  void Focus();
  bool IsVisible() const override;
  bool HasWindow() const;

 private:
  std::shared_ptr<host::Window> Window() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<host::Window> window_;
  std::shared_ptr<SettingsAudioController> audio_;
  bool is_visible_ = false;
};

// The recording session as the panel's buttons reach it.
class PanelRecorder {
 public:
  virtual ~PanelRecorder() = default;
  // Fails with "recording already active" while one runs.
  virtual Status StartRecording(bool is_offline_mode) = 0;
  // End time in Unix milliseconds, 0 or less: now.
  virtual Status StopRecordingAt(int64_t end_ms) = 0;
  virtual bool IsRecording() = 0;
  // Start of the running session in Unix milliseconds.
  virtual int64_t RecordingStartMs() = 0;
  virtual Status StartScreencast() = 0;
  virtual Status StopScreencast() = 0;
  virtual bool IsScreencastActive() = 0;
};

class PanelPage {
 public:
  // `recorder` may be null (the recording operations then fail with
  // "recording manager not initialized").
  PanelPage(std::shared_ptr<PanelRecorder> recorder, std::shared_ptr<common::SettingsService> settings,
            std::shared_ptr<Clock> clock = SystemClock());
  ~PanelPage();  // waits for the start-up tasks

  PanelPage(const PanelPage&) = delete;
  PanelPage& operator=(const PanelPage&) = delete;

  void Initialize(std::shared_ptr<host::Window> window, std::function<void(bool)> on_visibility_changed);
  // The start-up sequence: listeners, the flags, and the panel's first show.
  void InitializeWindow(bool hide_after_show, bool show_main_window, std::function<void()> show_main_window_cb);
  Status ShowPanel();
  Status HidePanel();
  bool IsPanelVisible() const;

  // Starts a recording, then shows the panel when the settings ask for it.
  Status StartRecordingWithPanelSwitch(bool is_offline_mode);
  // Whole seconds since the running recording started; 0 when none runs.
  int64_t GetRecordingDuration();

  Status StartRecording(bool is_offline_mode);
  Status StopRecording();
  bool IsRecording();
  Status StartScreencast();
  Status StopScreencast();
  bool IsScreencastActive();

 private:
  void OnFirstShow();
  std::shared_ptr<host::Window> Window() const;

  std::shared_ptr<PanelRecorder> recorder_;
  std::shared_ptr<common::SettingsService> settings_;
  std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<host::Window> window_;
  std::function<void(bool)> on_visibility_changed_;
  bool is_panel_visible_ = true;
  int pos_x_ = 0, pos_y_ = 0;
  bool pos_saved_ = false;
  bool hide_on_first_show_ = false;
  // The one-shot signal of the start-up hide: closed by a stop request.
  std::shared_ptr<std::stop_source> hide_done_;
  bool show_main_window_on_start_ = false;
  std::function<void()> on_show_main_window_needed_;

  TaskGroup tasks_;  // last: joined first
};

}  // namespace qv::app::page
