// Recent recordings, share links and folders: the local registry's newest
// recordings, deleting one, opening the newest recording or the web
// application's start page in the browser, the newest recording's public
// share link on the clipboard, the account's folder tree, and the running
// recording's label and folder.
//
// Every network step goes through the REST facade within one 10 s deadline
// per operation. No state lives between calls; nothing here holds a lock
// across a network call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/settings_service.h"
#include "recorder/info/recording_info.h"

namespace qv::recorder::info {
class Recordings;
}
namespace qv::rest {
class RestClient;
}
namespace qv::app::host {
class Host;
}

namespace qv::app::page {

// How many recordings GetRecentRecordings lists.
inline constexpr size_t kRecentRecordings = 5;
inline constexpr std::chrono::milliseconds kNetworkDeadline{10000};

// One folder of the account's tree, for the page.
struct FolderTreeNodeDTO {
  int64_t folder_id = 0;
  std::string name;
  std::string path;
  int64_t level = 0;
  std::vector<FolderTreeNodeDTO> children;  // never null
};
nlohmann::ordered_json ToJson(const FolderTreeNodeDTO& node);

// The web application's addresses built from `app_url`.
std::string StartPageURL(const std::string& app_url);
std::string RecordingPageURL(const std::string& app_url, int64_t server_recording_id);
std::string SharedRecordingURL(const std::string& app_url, const std::string& share_id);

struct RecordingsPageDeps {
  std::shared_ptr<common::SettingsService> settings;
  // Each may return null: the service is not there (yet).
  std::function<std::shared_ptr<recorder::info::Recordings>()> registry;
  std::function<std::shared_ptr<rest::RestClient>()> rest;
  std::function<std::shared_ptr<host::Host>()> host;
  // The signed-in account's id; 0 while unknown.
  std::function<int64_t()> account_id;
  // The local id of the recording being recorded; 0 when none runs.
  std::function<int64_t()> current_recording_id;
  // Whether an upload of the recording runs now.
  std::function<bool(int64_t local_id)> is_uploading;
  std::chrono::milliseconds network_deadline = kNetworkDeadline;
};

class RecordingsPage {
 public:
  explicit RecordingsPage(RecordingsPageDeps deps);

  // The five newest local recordings, newest first.
  std::vector<recorder::info::RecordingInfo> GetRecentRecordings() const;
  // Removes a recording that is neither being recorded nor uploading, and
  // deletes its folder, which must lie inside the recordings folder.
  Status DeleteRecording(int64_t local_id);
  Status OpenLastRecordingInBrowser();
  Status OpenCloudInBrowser();
  Status CopyLastRecordingLinkToClipboard();
  Result<FolderTreeNodeDTO> GetFolderTree(int64_t account_id);
  Status UpdateRecordingMetadata(const std::string& label, int64_t folder_id);

 private:
  // The newest recording's server id, or the error the operations share.
  Result<int64_t> LastUploadedRecordingID() const;

  RecordingsPageDeps deps_;
};

}  // namespace qv::app::page
