/*
 * Answers page requests about recordings by combining the local registry, the settings, the host
 * window's browser and clipboard, and the REST facade. Each operation fetches the services it
 * needs through the callbacks in `deps_` when it runs, and holds the returned shared pointer until
 * it ends, so a service may appear later than the page. Steps run from cheap local checks to
 * network calls, and the first failure ends the operation with its own message. Operations on the
 * newest recording share one lookup that turns the front of the recent list into a server id.
 * Folder trees pass from the REST type to a page type and from there to JSON.
 */
#include "app/page/recordings_page.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/host/host.h"
#include "base/log.h"
#include "recorder/info/recordings.h"
#include "rest/rest_client.h"

namespace qv::app::page {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Recurses once per folder level. `children` starts as an array, so a leaf is written as `[]` and
// not as null, and ordered_json keeps the keys in the order they are assigned here.
Json ToJson(const FolderTreeNodeDTO& node) {
  Json j = Json::object();
  j["folder_id"] = node.folder_id;
  j["name"] = node.name;
  j["path"] = node.path;
  j["level"] = node.level;
  Json children = Json::array();
  for (const auto& c : node.children) children.push_back(ToJson(c));
  j["children"] = std::move(children);
  return j;
}

// Strips all trailing slashes before adding the path, so `host//` and `host` both give
// `host/app/`. An empty input gives `/app/`, which is why the caller rejects an empty `app_url`
// first.
std::string StartPageURL(const std::string& app_url) {
  std::string base = app_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/app/";
}

std::string RecordingPageURL(const std::string& app_url, int64_t server_recording_id) {
  return fmt::format("{}/app/recordings/{}", app_url, server_recording_id);
}

std::string SharedRecordingURL(const std::string& app_url, const std::string& share_id) {
  // The share id comes from the server: kept to one path segment.
  std::string segment;
  // Reading bytes as unsigned keeps values above 127 valid for isalnum and makes each escape
  // exactly two hex digits. For example `a/b` becomes `a%2Fb`, so the slash can't start another
  // path segment.
  for (unsigned char c : share_id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      segment += static_cast<char>(c);
    } else {
      segment += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("{}/app/recordings/{}", app_url, segment);
}

namespace {

// Copies the tree depth first. A node whose `Children` is absent ends up with an empty vector, the
// same as one with an empty list, so callers need only one check.
FolderTreeNodeDTO Convert(const rest::FolderTreeNode& node) {
  FolderTreeNodeDTO out{node.FolderId, node.Name, node.Path, node.Level, {}};
  if (node.Children) {
    for (const auto& c : *node.Children) out.children.push_back(Convert(c));
  }
  return out;
}

// `shared_id` of a record; a missing or empty id is no share id.
Result<std::string> SharedID(const Json& record) {
  if (!record.is_object()) return Fail("expected an object");
  auto it = record.find("shared_id");
  if (it == record.end() || !it->is_string()) return Fail("shared_id: expected text");
  std::string id = it->get<std::string>();
  if (id.empty()) return Fail("shared_id is empty");
  return id;
}

}  // namespace

// `settings` must be set, since it is used without a null check. A callback may be left empty: it
// is tested before each call, because calling an empty std::function throws, and then counts as a
// null service, an id of 0, or no upload running.
RecordingsPage::RecordingsPage(RecordingsPageDeps deps) : deps_(std::move(deps)) {}

std::vector<recorder::info::RecordingInfo> RecordingsPage::GetRecentRecordings() const {
  auto registry = deps_.registry ? deps_.registry() : nullptr;
  if (!registry) return {};
  auto all = registry->ListRecordings();
  // Trims from the back, so 7 recordings become the first 5 and 3 stay as they are. That these are
  // the newest rests on ListRecordings returning the newest first.
  if (all.size() > kRecentRecordings) all.resize(kRecentRecordings);
  return all;
}

Status RecordingsPage::DeleteRecording(int64_t local_id) {
  auto registry = deps_.registry ? deps_.registry() : nullptr;
  if (!registry) return Fail("recordings service not initialized");
  auto manager = registry->Get(local_id);
  // An unknown id counts as already deleted, so repeating a delete succeeds.
  if (!manager) return Ok();
  const int64_t current = deps_.current_recording_id ? deps_.current_recording_id() : 0;
  // 0 means that nothing is being recorded, so it must never match a `local_id`. Either sign is
  // enough to refuse: the current recording's id, or one file in the snapshot still marked as in
  // progress.
  bool writing = current != 0 && current == local_id;
  for (const auto& file : manager->GetSnapshot().files) writing = writing || file.recording_in_progress;
  if (writing) return Fail("recording is in progress");
  if (deps_.is_uploading && deps_.is_uploading(local_id)) return Fail("recording is being uploaded");
  // Only a folder inside the recordings folder is ever deleted.
  std::error_code ec;
  // Both paths are resolved first, because lexically_relative compares text only and would not see
  // through symbolic links or `..` parts. The second call would reset `ec`, so it is skipped when
  // the first one fails.
  const fs::path root = fs::weakly_canonical(deps_.settings->Get().storage.recordings_folder, ec);
  const fs::path folder = ec ? fs::path() : fs::weakly_canonical(manager->GetFolderPath(), ec);
  const fs::path inside = folder.lexically_relative(root);
  // With a root of `/rec`, the folder `/rec/a` gives `a` and passes, `/rec` itself gives `.`, and
  // `/other/a` gives `../other/a`; the last two are refused. Paths with no common base, such as
  // two drives, give an empty result, which must be tested before `begin()` is dereferenced.
  if (ec || root.empty() || inside.empty() || inside == "." || *inside.begin() == "..") {
    Logf("[App] Refusing to delete recording {}: its folder {} is outside the recordings folder", local_id,
         manager->GetFolderPath().string());
    return Fail("recording folder is outside the recordings folder");
  }
  return registry->Delete(local_id);
}

Result<int64_t> RecordingsPage::LastUploadedRecordingID() const {
  auto recent = GetRecentRecordings();
  if (recent.empty()) return Fail("no recordings found");
  // Looks at the newest recording only. If that one has no server id yet, this fails even when an
  // older one has been uploaded.
  if (!recent.front().recording_id) return Fail("recording not yet uploaded to server");
  return *recent.front().recording_id;
}

Status RecordingsPage::OpenCloudInBrowser() {
  auto host = deps_.host ? deps_.host() : nullptr;
  if (!host) return Fail("app not initialized");
  const std::string app_url = deps_.settings->Get().app_url;
  if (app_url.empty()) return Fail("app URL not configured");
  return host->OpenURL(StartPageURL(app_url));
}

Status RecordingsPage::OpenLastRecordingInBrowser() {
  auto host = deps_.host ? deps_.host() : nullptr;
  if (!host) return Fail("app not initialized");
  auto id = LastUploadedRecordingID();
  if (!id) return Fail(id.error());
  const std::string app_url = deps_.settings->Get().app_url;
  if (app_url.empty()) return Fail("app URL not configured");
  return host->OpenURL(RecordingPageURL(app_url, *id));
}

Status RecordingsPage::CopyLastRecordingLinkToClipboard() {
  auto host = deps_.host ? deps_.host() : nullptr;
  if (!host) return Fail("app not initialized");
  auto rest = deps_.rest ? deps_.rest() : nullptr;
  if (!rest) return Fail("REST client not initialized");
  auto recording_id = LastUploadedRecordingID();
  if (!recording_id) return Fail(recording_id.error());

  // One context serves both the create and the list request, so the fallback gets only the time
  // the first request left over.
  const auto ctx = rest::Context::WithTimeout(deps_.network_deadline);
  // Checks that a client can be had before any request is made; the client itself is not used
  // here.
  if (auto client = rest->GetClient(); !client) return WrapFail("failed to get REST client", client.error());
  const int64_t account = deps_.account_id ? deps_.account_id() : 0;
  auto created =
      rest->CreatePublicLinkWithResponse(ctx, account, *recording_id, rest::CreateSharedLinkData{*recording_id});
  if (!created) return WrapFail("failed to create public link", created.error());

  std::string share_id;
  const int status = created->StatusCode();
  if (status == 200) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which has to be
    // tested before the body is read.
    Json body = Json::parse(created->Body, nullptr, false);
    if (body.is_discarded()) return Fail("failed to decode create response: invalid JSON");
    auto id = SharedID(body);
    if (!id) return WrapFail("failed to decode create response", id.error());
    share_id = *id;
  } else if (status == 400) {
    // A public link exists already: find it among the recording's shares.
    auto shares = rest->ListRecordingSharesWithResponse(ctx, account, *recording_id);
    if (!shares) return WrapFail("failed to list recording shares", shares.error());
    if (shares->StatusCode() != 200) return Failf("failed to list shares, status={}", shares->StatusCode());
    Json list = Json::parse(shares->Body, nullptr, false);
    if (list.is_discarded()) return Fail("failed to decode shares: invalid JSON");
    if (!list.is_array()) return Fail("failed to decode shares: expected a list");
    for (const auto& entry : list) {
      if (!entry.is_object()) return Fail("failed to decode shares: expected a record");
      auto type = entry.find("type");
      // A missing or null type only means that this entry is passed over, while a number or an
      // object there fails the whole lookup as a malformed response.
      if (type != entry.end() && !type->is_string() && !type->is_null()) {
        return Fail("failed to decode shares: type: expected text");
      }
      if (type == entry.end() || !type->is_string() || *type != "public_link") continue;
      // A public link without a usable id doesn't stop the search; the first one with an id wins.
      // If none has one, `share_id` stays empty and the check after the loop reports it.
      if (auto id = SharedID(entry)) {
        share_id = *id;
        break;
      }
    }
    if (share_id.empty()) return Fail("public link exists but not found in shares list");
  } else {
    return Failf("server returned status {} when creating public link", status);
  }

  const std::string app_url = deps_.settings->Get().app_url;
  if (app_url.empty()) return Fail("app URL not configured");
  if (!host->SetClipboardText(SharedRecordingURL(app_url, share_id))) return Fail("failed to copy to clipboard");
  return Ok();
}

Result<FolderTreeNodeDTO> RecordingsPage::GetFolderTree(int64_t account_id) {
  auto rest = deps_.rest ? deps_.rest() : nullptr;
  if (!rest) return Fail("REST client not initialized");
  const auto ctx = rest::Context::WithTimeout(deps_.network_deadline);
  auto tree = rest->GetFolderTree(ctx, account_id);
  if (!tree) return WrapFail("failed to get folder tree", tree.error());
  if (tree->StatusCode() != 200) return Failf("server returned status {}", tree->StatusCode());
  // A 200 status doesn't guarantee a decoded body, so the pointer is tested before Convert
  // dereferences it.
  if (!tree->JSON200) return Fail("empty response from server");
  return Convert(*tree->JSON200);
}

Status RecordingsPage::UpdateRecordingMetadata(const std::string& label, int64_t folder_id) {
  const int64_t local_id = deps_.current_recording_id ? deps_.current_recording_id() : 0;
  if (local_id == 0) return Fail("no active recording");
  auto registry = deps_.registry ? deps_.registry() : nullptr;
  // A missing registry and an unknown id both end in a null manager and share one error.
  auto manager = registry ? registry->Get(local_id) : nullptr;
  if (!manager) return Fail("recording info not found");
  // The local label is set before any server step, so it stays changed when a later step fails.
  // The folder is sent to the server only and is not stored locally here.
  manager->SetLabel(label);
  Logf("[App] Updated local recording label: localID={}, label={}", local_id, label);

  auto rest = deps_.rest ? deps_.rest() : nullptr;
  if (!rest) return Fail("REST client not initialized");
  // The server id is empty until the recording is registered there; until then the call reports
  // failure although the local label has been updated.
  auto recording_id = manager->GetSnapshot().recording_id;
  if (!recording_id) return Fail("recording not yet registered on server");

  const auto client_name = deps_.settings->Get().client_name;
  const auto ctx = rest::Context::WithTimeout(deps_.network_deadline);
  if (auto client = rest->GetClient(); !client) return WrapFail("failed to get REST client", client.error());
  rest::UpdateRecordingData body;
  body.FolderId = folder_id;
  body.Label = label;
  body.SatelliteName = client_name;
  const int64_t account = deps_.account_id ? deps_.account_id() : 0;
  auto updated = rest->UpdateRecording(ctx, account, *recording_id, body);
  if (!updated) return WrapFail("failed to update recording on server", updated.error());
  if (updated->StatusCode() != 200) return Failf("server returned status {}", updated->StatusCode());
  Logf("[App] Updated server recording: recordingID={}, label={}, folderID={}", *recording_id, label, folder_id);
  return Ok();
}

}  // namespace qv::app::page
