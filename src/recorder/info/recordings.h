// The registry of every recording kept on this machine.
//
// Each recording is a folder under the recordings folder (the `storage`
// settings) holding its "recording.json". Start loads every folder, repairs
// records that a crash interrupted and deletes old recordings; the clean-up
// then repeats every 24 hours. During a run the registry creates the folder
// and record of each new recording and deletes recordings on request.
//
// Lock order: the registry's lock, then a record's lock, then the settings'.
// No record and no settings call takes the registry's lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "recorder/info/recording_info.h"
#include "recorder/info/recording_info_manager.h"
#include "recorder/info/save_scheduler.h"

namespace qv::recorder::info {

using common::SettingsProvider;

class Recordings {
 public:
  static constexpr Duration kCleanupInterval = std::chrono::hours(24);

  Recordings(std::shared_ptr<const SettingsProvider> settings, std::shared_ptr<Clock> clock);
  // Stops the registry when it runs.
  ~Recordings();

  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // Loads, repairs and cleans, then starts the daily clean-up. Errors:
  // "failed to create recordings directory: %w", "failed to load
  // recordings: %w". Succeeds at once when already started.
  Status Start();

  // Ends the clean-up task, then stops every record (each saves once more).
  // The records stay listed. Nothing happens unless started.
  void Stop();

  // The recording's manager: the registered one, or a new record in a new
  // folder. Error: "failed to create recording folder: %w".
  Result<std::shared_ptr<RecordingInfoManager>> Add(RecordingLocalID id, RecorderOptions options);

  // The registered manager, or null.
  std::shared_ptr<RecordingInfoManager> Get(RecordingLocalID id) const;

  // A snapshot of every record, newest start first.
  std::vector<RecordingInfo> ListRecordings() const;

  // The start time in local time, "YYYY-MM-DD_hh-mm-ss-mmm".
  static std::string GetFolderName(RecordingLocalID id);

  // The folder a registered recording lives in; for any other id, the
  // current recordings folder joined with its folder name.
  std::filesystem::path GetLocalPath(RecordingLocalID id) const;

  // Stops the record (a last save), removes it and deletes its folder. An
  // unknown id, or a folder already gone, is no error. Error: "failed to
  // delete recording folder: %w" (the recording is removed all the same).
  Status Delete(RecordingLocalID id);

 private:
  ManagerEnv Env() const { return ManagerEnv{clock_, scheduler_}; }
  // Registers the record of every sub-folder; returns the ids loaded.
  Result<std::vector<RecordingLocalID>> LoadLocked(const std::filesystem::path& folder);
  void RecoverLocked(const std::vector<RecordingLocalID>& ids);
  void CleanupLocked();
  // True when the clean-up may delete this recording.
  bool DisposableLocked(RecordingLocalID id, const RecordingInfo& info) const;
  void RunCleanupTask(std::stop_token stop, std::unique_ptr<Ticker> ticker);

  const std::shared_ptr<const SettingsProvider> settings_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SaveScheduler> scheduler_;

  mutable std::shared_mutex mu_;
  std::map<RecordingLocalID, std::shared_ptr<RecordingInfoManager>> records_;
  // Recordings created by Add in this process: recorded here and now, they
  // are being recorded until their end time is set.
  std::set<RecordingLocalID> added_;
  bool started_ = false;
  bool stopped_ = false;
  std::jthread cleanup_task_;
};

std::shared_ptr<Recordings> NewRecordings(std::shared_ptr<const SettingsProvider> settings,
                                          std::shared_ptr<Clock> clock = SystemClock());

}  // namespace qv::recorder::info
