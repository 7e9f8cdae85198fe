// The holder of the live settings record.
//
// The application owns one SettingsService for the life of the process.
// Readers get private copies (Get); changes go through Save or SaveDebounced
// with a ModifyFunc. One reader-writer lock guards the record; the debounce
// timer has its own lock, never taken while the settings lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"

namespace qv::common {

class SettingsService : public SettingsProvider {
 public:
  // Use NewSettingsService.
  SettingsService(RecorderSettings settings, std::shared_ptr<Clock> clock);
  // Stops the service (a pending debounced write is carried out).
  ~SettingsService() override;

  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // A private copy of the live record.
  RecorderSettings Get() const override;

  // Applies `modify` and writes the file, holding the write lock throughout.
  // A change that cannot be written as JSON (a float that is not finite) is
  // refused with an error and the live record keeps its previous value; a
  // failed file write is returned and the change stays in memory.
  Status Save(const ModifyFunc& modify);

  // As Save, except that a failed file write also leaves the live record
  // as it was: the change takes effect only together with the file (a
  // sign-in or sign-out that cannot be stored changes nothing).
  Status SaveOrRollback(const ModifyFunc& modify);

  // Applies `modify` at once and writes the file `delay_ms` after the last
  // such call. A change that cannot be written as JSON is refused (logged)
  // and the live record keeps its previous value.
  void SaveDebounced(const ModifyFunc& modify, int64_t delay_ms);

  // The current account key; none when signed out.
  std::optional<std::string> GetAuthKey() const;

  // Carries out a pending debounced write now; later debounced changes are
  // still applied in memory and written at once. Called by the destructor.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wraps a loaded record (from Get of settings.h).
std::shared_ptr<SettingsService> NewSettingsService(RecorderSettings settings,
                                                   std::shared_ptr<Clock> clock = SystemClock());

// Brings the held record to the current schema version (mver >= 1) with Save.
Status ApplyMigrations(SettingsService& service);

}  // namespace qv::common
