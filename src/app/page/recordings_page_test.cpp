/*
 * Exercises a RecordingsPage end to end against a scripted REST server, a settings service and a
 * recordings registry, with a fake host that records opened addresses and clipboard text. The
 * fixture builds these and hands them to the page; each test then adds recordings, scripts server
 * replies and calls the page. Results are mostly compared as exact error texts, so the wording and
 * the order in which the page checks its preconditions are both pinned here.
 */
#include "app/page/recordings_page.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/host/host.h"
#include "common/settings.h"
#include "common/settings_test_util.h"
#include "recorder/info/recordings.h"
#include "rest/rest_client.h"
#include "testing/log_capture/log_capture.h"
#include "testing/rest_server/rest_server.h"

namespace qv::app::page {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Reply = qv::testing::RestServer::Reply;

// The host's browser and clipboard, recorded.
class FakeHost final : public host::Host {
 public:
  Result<std::shared_ptr<host::Window>> NewWindow(const host::WindowOptions&) override { return Fail("no windows"); }
  Status Run(std::function<void()>) override { return Ok(); }
  void Quit() override {}
  void Emit(std::string_view, const std::vector<host::Json>&) override {}
  // Runs fn inline on the calling thread, so work handed to the UI thread is finished when the
  // call returns.
  void RunOnUIThreadAndWait(std::function<void()> fn) override { fn(); }
  Status OpenURL(const std::string& url) override {
    opened.push_back(url);
    return Ok();
  }
  Status SetClipboardText(const std::string& text) override {
    // Fails before storing, so `clipboard` keeps the last text that was accepted.
    if (clipboard_fails) return Fail("no clipboard owner");
    clipboard = text;
    return Ok();
  }
  std::vector<std::string> opened;
  std::string clipboard;
  bool clipboard_fails = false;
};

class RecordingsPageTest : public ::testing::Test {
 protected:
  RecordingsPageTest() {
    auto loaded = common::Get();
    EXPECT_TRUE(loaded);
    // EXPECT_TRUE does not leave the constructor, so a failed load is reported and the fixture
    // goes on with default settings instead of reading an empty result.
    settings = common::NewSettingsService(loaded.value_or(common::RecorderSettings{}));
    EXPECT_TRUE(settings->Save([&](common::RecorderSettings& s) {
      s.app_url = server.BaseURL();
      s.auth_key = "account-key";
      s.client_name = "desk";
    }));
    registry = recorder::info::NewRecordings(settings);
    EXPECT_TRUE(registry->Start());
    rest = rest::NewRestClient(settings);
    RecordingsPageDeps deps;
    deps.settings = settings;
    // These lambdas read the fixture's members at the time of the call. A test can set `registry`,
    // `rest` or `host` to null and the same page then meets a missing service.
    deps.registry = [this] { return registry; };
    deps.rest = [this] { return rest; };
    deps.host = [this] { return host; };
    // This 7 is the account segment in the expected paths, such as /api/v0/account/7/recording/42.
    deps.account_id = [] { return int64_t{7}; };
    deps.current_recording_id = [this] { return current.load(); };
    deps.is_uploading = [this](int64_t id) { return id == uploading.load(); };
    page = std::make_unique<RecordingsPage>(std::move(deps));
  }
  // Needs a registry: a test that sets the member to null must put it back before it ends.
  ~RecordingsPageTest() override { registry->Stop(); }

  // A finished recording; with a server id when given one.
  std::shared_ptr<recorder::info::RecordingInfoManager> AddRecording(int64_t local_id,
                                                                     std::optional<int64_t> server_id = {}) {
    auto m = registry->Add(local_id, {});
    EXPECT_TRUE(m);
    if (!m) return nullptr;
    // A recording added without a server id is one the page treats as not yet uploaded.
    if (server_id) (*m)->SetRecordingID(*server_id);
    (*m)->SetEndTime(local_id + 1000);
    return *m;
  }
  void SetAppURL(const std::string& url) {
    // A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
    ASSERT_TRUE(settings->Save([&](common::RecorderSettings& s) { s.app_url = url; }));
  }
  // Maps success to "ok", so one EXPECT_EQ covers both outcomes and prints the actual message on a
  // mismatch.
  std::string Error(const Status& st) { return st ? std::string("ok") : st.error().Message(); }

  // Declared first and so destroyed last: the settings environment outlives the services below it.
  common::testutil::SettingsEnv env;
  qv::testing::LogCapture log;
  qv::testing::RestServer server;
  std::shared_ptr<common::SettingsService> settings;
  std::shared_ptr<recorder::info::Recordings> registry;
  std::shared_ptr<rest::RestClient> rest;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // 0 stands for no recording in progress, and likewise for no upload in `uploading`; the ids the
  // tests register are never 0.
  std::atomic<int64_t> current{0};
  std::atomic<int64_t> uploading{0};
  // Declared last and so destroyed first, before the members its lambdas reach through `this`.
  std::unique_ptr<RecordingsPage> page;
};

// Seven recordings go in out of order. The result is sorted newest first and cut at five, so the
// ids ending in 200 and 100 drop out.
TEST_F(RecordingsPageTest, RecentRecordingsAreTheFiveNewest) {
  EXPECT_TRUE(page->GetRecentRecordings().empty());
  for (int64_t id : {1700000000300, 1700000000100, 1700000000700, 1700000000200, 1700000000600, 1700000000500,
                     1700000000400}) {
    AddRecording(id);
  }
  std::vector<int64_t> ids;
  // The id given to Add comes back as the start time, which lets the ids be compared directly.
  for (const auto& r : page->GetRecentRecordings()) ids.push_back(r.start_time_ms);
  EXPECT_EQ(ids, (std::vector<int64_t>{1700000000700, 1700000000600, 1700000000500, 1700000000400,
                                       1700000000300}));
}

TEST_F(RecordingsPageTest, BrowserAddresses) {
  EXPECT_EQ(Error(page->OpenLastRecordingInBrowser()), "no recordings found");
  AddRecording(1700000000100, 41);
  AddRecording(1700000000200);
  // Only the newest counts, even when an older one has a server id.
  EXPECT_EQ(Error(page->OpenLastRecordingInBrowser()), "recording not yet uploaded to server");
  EXPECT_EQ(Error(page->CopyLastRecordingLinkToClipboard()), "recording not yet uploaded to server");
  // Gives the newest recording its server id; from here on addresses carry 42, and the older
  // recording's 41 must not appear.
  registry->Get(1700000000200)->SetRecordingID(42);

  SetAppURL("https://app.example/");
  ASSERT_TRUE(page->OpenLastRecordingInBrowser());
  ASSERT_TRUE(page->OpenCloudInBrowser());
  SetAppURL("https://app.example///");
  ASSERT_TRUE(page->OpenCloudInBrowser());
  EXPECT_EQ(host->opened, (std::vector<std::string>{"https://app.example//app/recordings/42",
                                                    "https://app.example/app/", "https://app.example/app/"}));

  SetAppURL("");
  EXPECT_EQ(Error(page->OpenCloudInBrowser()), "app URL not configured");
  EXPECT_EQ(Error(page->OpenLastRecordingInBrowser()), "app URL not configured");
  // The URL is still empty here, so getting this error instead of the URL one shows that the host
  // is checked first.
  host = nullptr;
  EXPECT_EQ(Error(page->OpenCloudInBrowser()), "app not initialized");
  EXPECT_EQ(Error(page->OpenLastRecordingInBrowser()), "app not initialized");
}

// Each row scripts the answer to the create request and, where needed, to the shares request, then
// checks the result, the clipboard and the requests sent. A 400 on create is taken as a link that
// may already exist and leads to a lookup; a 500 ends the attempt at once.
TEST_F(RecordingsPageTest, ShareLinkCreatedOrFound) {
  AddRecording(1700000000100, 42);
  const std::string share = "/api/v0/account/7/recording/42/share";
  const std::string shares = "/api/v0/account/7/recording/42/shares";
  struct Case {
    const char* name;
    Reply create;
    // Empty when the page must not ask for the list; it also decides whether one or two requests
    // are expected.
    std::optional<Reply> list;
    std::string result;  // "ok" or the error
    // Only the last path segment of the link; empty means that nothing may have been copied.
    std::string clipboard;
  } cases[] = {
      {"created", {200, "application/json", R"({"shared_id":"abc","type":"public_link"})"}, {}, "ok", "abc"},
      {"exists, first public link used",
       {400, "application/json", R"({"detail":"exists"})"},
       Reply{200, "application/json",
             R"([{"shared_id":"u1","type":"user"},{"shared_id":"p1","type":"public_link"},)"
             R"({"shared_id":"p2","type":"public_link"}])"},
       "ok",
       "p1"},
      {"exists, but no public link listed",
       {400, "application/json", "{}"},
       Reply{200, "application/json", R"([{"shared_id":"u1","type":"user"}])"},
       "public link exists but not found in shares list",
       ""},
      {"shares refused", {400, "application/json", "{}"}, Reply{403, "application/json", "{}"},
       "failed to list shares, status=403", ""},
      {"shares unreadable", {400, "application/json", "{}"}, Reply{200, "application/json", "{"},
       "failed to list recording shares: json: parse error at line 1, column 2: syntax error while parsing object key "
       "- unexpected end of input; expected string literal",
       ""},
      {"server error", {500, "application/json", "{}"}, {}, "server returned status 500 when creating public link", ""},
      {"answer without id", {200, "application/json", R"({"shared_id":""})"}, {},
       "failed to decode create response: shared_id is empty", ""},
      {"id kept to one path segment", {200, "application/json", R"({"shared_id":"../x?y"})"}, {}, "ok",
       "..%2Fx%3Fy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the requests and the clipboard of the previous row would count towards
    // this one.
    server.ClearRequests();
    host->clipboard.clear();
    server.SetReply("POST", share, c.create);
    if (c.list) server.SetReply("GET", shares, *c.list);
    EXPECT_EQ(Error(page->CopyLastRecordingLinkToClipboard()), c.result);
    // For the id "../x?y" the link must end in "/app/recordings/..%2Fx%3Fy": the slash and the
    // question mark are escaped, so the id cannot add a path level or start a query.
    EXPECT_EQ(host->clipboard, c.clipboard.empty() ? "" : server.BaseURL() + "/app/recordings/" + c.clipboard);
    auto requests = server.Requests();
    // Guards requests[0] below; a failure here ends the whole test, including the remaining rows.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, share);
    EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({"recording_id":42})"));
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer account-key");
    EXPECT_EQ(requests.size(), c.list ? 2u : 1u);  // the list only after a 400
  }

  // The link is created but the copy fails. The page reports its own text and not the host's "no
  // clipboard owner".
  server.SetReply("POST", share, {200, "application/json", R"({"shared_id":"abc"})"});
  host->clipboard_fails = true;
  EXPECT_EQ(Error(page->CopyLastRecordingLinkToClipboard()), "failed to copy to clipboard");
  // The clipboard still fails at this point, so this message also shows that the client is checked
  // before anything is copied.
  rest = nullptr;
  EXPECT_EQ(Error(page->CopyLastRecordingLinkToClipboard()), "REST client not initialized");
}

TEST_F(RecordingsPageTest, FolderTree) {
  // Account 9 comes from the argument of GetFolderTree; the fixture's account_id would have given
  // 7.
  const std::string path = "/api/v0/account/9/folder/tree";
  server.SetReply("GET", path,
                  {200, "application/json",
                   R"({"folder_id":1,"name":"root","path":"/","level":0,"children":[)"
                   R"({"folder_id":2,"name":"a","path":"/a","level":1,"children":[)"
                   R"({"folder_id":3,"name":"b","path":"/a/b","level":2}]},)"
                   R"({"folder_id":4,"name":"c","path":"/c","level":1,"children":null}]})"});
  auto tree = page->GetFolderTree(9);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Folder 3 has no "children" key and folder 4 has a null one; both must come out as an empty
  // array, so a reader of the tree can loop over every node alike.
  EXPECT_EQ(ToJson(*tree).dump(),
            R"({"folder_id":1,"name":"root","path":"/","level":0,"children":[)"
            R"({"folder_id":2,"name":"a","path":"/a","level":1,"children":[)"
            R"({"folder_id":3,"name":"b","path":"/a/b","level":2,"children":[]}]},)"
            R"({"folder_id":4,"name":"c","path":"/c","level":1,"children":[]}]})");

  // The status alone makes the message; the "detail" in the body is not passed on.
  server.SetReply("GET", path, {404, "application/json", R"({"detail":"no"})"});
  EXPECT_EQ(page->GetFolderTree(9).error().Message(), "server returned status 404");
  // A 200 with a plain text body counts as an empty response, even though the body holds "tree".
  server.SetReply("GET", path, {200, "text/plain", "tree"});
  EXPECT_EQ(page->GetFolderTree(9).error().Message(), "empty response from server");
  SetAppURL("http://127.0.0.1:1");
  ASSERT_TRUE(rest->Close());
  auto unreachable = page->GetFolderTree(9);
  ASSERT_FALSE(unreachable);
  // Only the prefix is compared, because the rest is the transport's own text.
  EXPECT_TRUE(unreachable.error().Message().starts_with("failed to get folder tree: ")) << unreachable.error().Message();
}

TEST_F(RecordingsPageTest, LabelAndFolderOfTheRunningRecording) {
  EXPECT_EQ(Error(page->UpdateRecordingMetadata("Standup", 5)), "no active recording");
  auto running = registry->Add(1700000000100, {});
  ASSERT_TRUE(running);
  current = 1700000000100;
  // The label is stored locally before the server id is checked. The call therefore fails, yet the
  // snapshot already says "Standup" and no request has gone out.
  EXPECT_EQ(Error(page->UpdateRecordingMetadata("Standup", 5)), "recording not yet registered on server");
  EXPECT_EQ((*running)->GetSnapshot().options.label, std::optional<std::string>("Standup"));
  EXPECT_TRUE(server.Requests().empty());

  (*running)->SetRecordingID(42);
  const std::string path = "/api/v0/account/7/recording/42";
  server.SetReply("PUT", path, {200, "application/json", R"({"recording_id":42})"});
  ASSERT_TRUE(page->UpdateRecordingMetadata("Weekly", 5));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, path);
  // Json is ordered_json, so key order counts in this comparison while whitespace does not. "desk"
  // is the client_name saved by the fixture, and the unset recording type is sent as null.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"folder_id":5,"label":"Weekly","recording_type":null,"satellite_name":"desk"})"));
  EXPECT_TRUE(log.Contains("[App] Updated server recording: recordingID=42, label=Weekly, folderID=5"));

  server.SetReply("PUT", path, {500, "application/json", "{}"});
  EXPECT_EQ(Error(page->UpdateRecordingMetadata("Late", 5)), "server returned status 500");
  EXPECT_EQ((*running)->GetSnapshot().options.label, std::optional<std::string>("Late"));  // stays local
}

// Sets up the obstacles to a deletion one after another, the current recording, a file still being
// written and a running upload, and clears each before the next so that every refusal has a single
// cause.
TEST_F(RecordingsPageTest, DeleteOnlyWhatIsSafeToDelete) {
  EXPECT_TRUE(page->DeleteRecording(123));  // unknown: nothing to do
  auto recording = registry->Add(1700000000100, {});
  ASSERT_TRUE(recording);
  const fs::path folder = (*recording)->GetFolderPath();
  current = 1700000000100;
  EXPECT_EQ(Error(page->DeleteRecording(1700000000100)), "recording is in progress");
  current = 0;
  // A file still being written also marks it as being recorded.
  (*recording)->AddFile({.filename = "merged.ogg", .file_type = "audio"});
  EXPECT_EQ(Error(page->DeleteRecording(1700000000100)), "recording is in progress");
  (*recording)->SetFileRecordingInProgress("merged.ogg", false);
  (*recording)->SetEndTime(1700000001100);
  uploading = 1700000000100;
  EXPECT_EQ(Error(page->DeleteRecording(1700000000100)), "recording is being uploaded");
  // None of the refused attempts may have touched the files.
  EXPECT_TRUE(fs::exists(folder));
  uploading = 0;
  // Success removes both the folder on disk and the registry entry.
  ASSERT_TRUE(page->DeleteRecording(1700000000100));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(registry->Get(1700000000100), nullptr);

  // The recordings folder moved since the registry loaded: a recording left
  // in the old folder is not deleted from here.
  auto old = registry->Add(1700000000200, {});
  ASSERT_TRUE(old);
  (*old)->SetEndTime(1700000001200);
  // Taken before the setting changes, so the check below looks at the folder the recording was
  // really created in.
  const fs::path old_folder = (*old)->GetFolderPath();
  ASSERT_TRUE(settings->Save(
      [&](common::RecorderSettings& s) { s.storage.recordings_folder = (env.root() / "moved").string(); }));
  // The page compares with the folder configured at the time of the call. The refusal leaves both
  // the files and the registry entry in place.
  EXPECT_EQ(Error(page->DeleteRecording(1700000000200)), "recording folder is outside the recordings folder");
  EXPECT_TRUE(fs::exists(old_folder / "recording.json"));
  EXPECT_NE(registry->Get(1700000000200), nullptr);

  // Kept aside because the fixture's destructor calls Stop on this member.
  auto kept = registry;
  registry = nullptr;
  EXPECT_EQ(Error(page->DeleteRecording(1)), "recordings service not initialized");
  registry = kept;
}

}  // namespace
}  // namespace qv::app::page
