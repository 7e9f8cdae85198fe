// The page's operations on recent recordings, share links and folders.
#include "app/app.h"
#include "app/operation_util.h"
#include "app/page/recordings_page.h"
#include "recorder/info/recordings.h"

namespace qv::app {

// Gives the page callables instead of the objects themselves. The REST client, the host and the
// registry are looked up at each use, so the page can be built before they exist and sees a later
// replacement.
void App::newRecordingsPage() {
  // The page belongs to App and is called only from App's operations, so
  // App outlives every call below.
  page::RecordingsPageDeps deps;
  deps.settings = parts_.settings;
  // The page has to expect a null registry: it gets one when App has no recordings part.
  deps.registry = [this]() -> std::shared_ptr<recorder::info::Recordings> {
    return parts_.recordings ? parts_.recordings->Registry() : nullptr;
  };
  // Returns an owning copy, so the client stays valid after the lock is released even if App
  // replaces it. The callable locks mu_ itself and must not be called with mu_ held.
  deps.rest = [this]() -> std::shared_ptr<rest::RestClient> {
    std::shared_lock lock(mu_);
    return rest_client_;
  };
  deps.host = [this]() -> std::shared_ptr<host::Host> {
    std::shared_lock lock(mu_);
    return host_;
  };
  deps.account_id = [this] { return GetAccountID(); };
  // Without a recording manager the id is 0.
  deps.current_recording_id = [this]() -> int64_t {
    return parts_.recording_manager ? parts_.recording_manager->GetCurrentRecordingID() : 0;
  };
  // With no uploads part, no recording counts as uploading.
  deps.is_uploading = [this](int64_t id) { return parts_.uploads && parts_.uploads->IsUploading(id); };
  // The operations below dereference this pointer unchecked, so it must be set before the first of
  // them is called.
  recordings_page_ = std::make_unique<page::RecordingsPage>(std::move(deps));
}

std::vector<host::BoundOperation> App::RecordingsOperations() {
  auto op = [weak = weak_from_this()](AppOperation fn) { return BindOperation(weak, std::move(fn)); };
  return {
      {"GetRecentRecordings", op([](App& a, const Json&) -> Result<Json> {
         Json list = Json::array();
         for (const auto& info : a.recordings_page_->GetRecentRecordings()) {
           // Each entry is encoded to text by the recordings module and parsed back, so the page
           // gets exactly the fields that encoder defines. One entry that fails to encode fails
           // the whole call; no shortened list is returned.
           auto text = recorder::info::EncodeRecordingInfo(info);
           if (!text) return Fail(text.error());
           list.push_back(Json::parse(*text));
         }
         return list;
       })},
      {"DeleteRecording", op([](App& a, const Json& args) -> Result<Json> {
         auto id = IntArg(args, 0);
         if (!id) return Fail(id.error());
         return StatusResult(a.recordings_page_->DeleteRecording(*id));
       })},
      {"OpenLastRecordingInBrowser",
       op([](App& a, const Json&) { return StatusResult(a.recordings_page_->OpenLastRecordingInBrowser()); })},
      {"OpenCloudInBrowser",
       op([](App& a, const Json&) { return StatusResult(a.recordings_page_->OpenCloudInBrowser()); })},
      {"CopyLastRecordingLinkToClipboard",
       op([](App& a, const Json&) { return StatusResult(a.recordings_page_->CopyLastRecordingLinkToClipboard()); })},
      {"GetFolderTree", op([](App& a, const Json& args) -> Result<Json> {
         // The account is the one the page names in argument 0, not the one GetAccountID() gives.
         auto account = IntArg(args, 0);
         if (!account) return Fail(account.error());
         auto tree = a.recordings_page_->GetFolderTree(*account);
         if (!tree) return Fail(tree.error());
         return page::ToJson(*tree);
       })},
      {"UpdateRecordingMetadata", op([](App& a, const Json& args) -> Result<Json> {
         auto label = StringArg(args, 0);
         if (!label) return Fail(label.error());
         // Both arguments are checked before the update runs, so a bad folder id leaves the label
         // unchanged too.
         auto folder = IntArg(args, 1);
         if (!folder) return Fail(folder.error());
         return StatusResult(a.recordings_page_->UpdateRecordingMetadata(*label, *folder));
       })},
  };
}

}  // namespace qv::app
