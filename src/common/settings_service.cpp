/*
 * Keeps one settings record in memory and brings the settings file in line with it, at once or
 * after a quiet period. A change goes through ModifyLocked, which edits and encodes a copy before
 * it becomes live; Save and SaveOrRollback then write that text, while SaveDebounced marks the
 * record dirty and arms a timer. The timer and Stop both end in TimedWrite, which encodes whatever
 * is live at that moment.
 */
#include "common/settings_service.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/guard.h"
#include "base/log.h"

namespace qv::common {

struct SettingsService::State {
  std::shared_ptr<Clock> clock;

  // Guards `live` and `dirty`.
  mutable std::shared_mutex mu;
  RecorderSettings live;
  bool dirty = false;  // a debounced change has not been written yet

  // Guards the timer; never taken while `mu` is held.
  std::mutex timer_mu;
  std::unique_ptr<FuncTimer> timer;
  bool stopped = false;

  // Applies `modify` to a copy; the copy replaces the live record only when it
  // can be written. Caller holds `mu` exclusively.
  Result<std::string> ModifyLocked(const ModifyFunc& modify) {
    // `modify` runs on the copy, so a throw from it or a refused encoding leaves `live` as it was.
    // It must not call back into the service, since `mu` is held and is not recursive.
    RecorderSettings next = live;
    modify(next);
    auto text = EncodeSettings(next);
    if (!text) return WrapFail("failed to marshal settings", text.error());
    live = std::move(next);
    return text;
  }

  // Writes the live record; caller holds `mu` exclusively.
  Status WriteLocked() {
    auto text = EncodeSettings(live);
    if (!text) return WrapFail("failed to marshal settings", text.error());
    auto st = WriteSettingsText(*text);
    // A failed write leaves the flag as it was, so a debounced change that could not be stored
    // still counts as pending when Stop looks.
    if (st) dirty = false;
    return st;
  }

  void TimedWrite() {
    std::unique_lock lock(mu);
    if (auto st = WriteLocked(); !st) {
      Logf("ERROR: Failed to save settings (debounced): {}", st.error());
    } else {
      Log("Settings updated (debounced)");
    }
  }
};

SettingsService::SettingsService(RecorderSettings settings, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->live = std::move(settings);
}

SettingsService::~SettingsService() { Stop(); }

RecorderSettings SettingsService::Get() const {
  std::shared_lock lock(state_->mu);
  return state_->live;
}

std::optional<std::string> SettingsService::GetAuthKey() const {
  std::shared_lock lock(state_->mu);
  return state_->live.auth_key;
}

Status SettingsService::Save(const ModifyFunc& modify) {
  std::unique_lock lock(state_->mu);
  auto text = state_->ModifyLocked(modify);
  if (!text) {
    Logf("ERROR: Failed to save settings: {}", text.error());
    return Fail(text.error());
  }
  if (auto st = WriteSettingsText(*text); !st) {
    Logf("ERROR: Failed to save settings: {}", st.error());
    return st;
  }
  state_->dirty = false;
  Log("Settings updated");
  return Ok();
}

Status SettingsService::SaveOrRollback(const ModifyFunc& modify) {
  std::unique_lock lock(state_->mu);
  // Taken before the change, so it may include an earlier debounced change. Restoring it keeps
  // that change, and `dirty` stays set for it.
  RecorderSettings previous = state_->live;
  auto text = state_->ModifyLocked(modify);
  if (!text) {
    Logf("ERROR: Failed to save settings: {}", text.error());
    return Fail(text.error());
  }
  if (auto st = WriteSettingsText(*text); !st) {
    state_->live = std::move(previous);
    Logf("ERROR: Failed to save settings: {}", st.error());
    return st;
  }
  state_->dirty = false;
  Log("Settings updated");
  return Ok();
}

void SettingsService::SaveDebounced(const ModifyFunc& modify, int64_t delay_ms) {
  {
    std::unique_lock lock(state_->mu);
    auto text = state_->ModifyLocked(modify);
    if (!text) {
      Logf("ERROR: Failed to save settings (debounced): {}", text.error());
      return;
    }
    state_->dirty = true;
  }
  std::unique_lock timer_lock(state_->timer_mu);
  // Stop may have run since `mu` was released. No timer may be armed then, so the write happens
  // here, after `timer_mu` is let go.
  if (state_->stopped) {
    timer_lock.unlock();
    state_->TimedWrite();
    return;
  }
  // One timer, re-armed by every call: a later call pushes the write back.
  if (state_->timer) {
    state_->timer->Reset(std::chrono::milliseconds(delay_ms));
    return;
  }
  // The state owns the timer and the timer owns the callback; a shared pointer in the callback
  // would close a cycle and keep the state alive.
  std::weak_ptr<State> weak = state_;
  state_->timer = state_->clock->AfterFunc(std::chrono::milliseconds(delay_ms), [weak] {
    auto st = weak.lock();
    if (!st) return;
    RunGuarded("[PANIC] settings debounced save panic: ", [&] { st->TimedWrite(); });
  });
}

void SettingsService::Stop() {
  {
    std::lock_guard timer_lock(state_->timer_mu);
    if (state_->stopped) return;
    // Set before `dirty` is read: a concurrent SaveDebounced has either marked its change by then
    // or will see `stopped` and write by itself.
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }
  bool pending;
  {
    std::shared_lock lock(state_->mu);
    pending = state_->dirty;
  }
  if (pending) state_->TimedWrite();
}

std::shared_ptr<SettingsService> NewSettingsService(RecorderSettings settings, std::shared_ptr<Clock> clock) {
  return std::make_shared<SettingsService>(std::move(settings), std::move(clock));
}

Status ApplyMigrations(SettingsService& service) {
  if (service.Get().mver > 0) return Ok();
  return service.Save([](RecorderSettings& s) {
    // Checked again under the lock, as another writer may have raised the version since Get.
    if (s.mver <= 0) s.mver = CurrentMVer;
  });
}

}  // namespace qv::common
