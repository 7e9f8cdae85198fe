// The client and the facade against a local server: what goes on the wire,
// the bearer key, the whole catalogue, limits and failures.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "rest/rest_client.h"
#include "testing/log_capture/log_capture.h"
#include "testing/rest_server/rest_server.h"

namespace qv::rest {
namespace {

using testing::RestServer;

// A settings source the test changes while the facade runs, as the settings
// service is changed by a sign-in.
class LiveSettings : public common::SettingsProvider {
 public:
  common::RecorderSettings Get() const override {
    std::lock_guard lock(mu_);
    return s_;
  }
  void Set(std::optional<std::string> key, std::optional<std::string> app_url = std::nullopt) {
    std::lock_guard lock(mu_);
    s_.auth_key = std::move(key);
    if (app_url) s_.app_url = *app_url;
  }

 private:
  mutable std::mutex mu_;
  common::RecorderSettings s_;
};

struct Facade {
  std::shared_ptr<LiveSettings> settings = std::make_shared<LiveSettings>();
  std::shared_ptr<RestClient> rest = NewRestClient(settings);
};

Context Ten() { return Context::WithTimeout(std::chrono::seconds(10)); }

bool AnyLineContains(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
}

TEST(RestFacadeTest, TheFourOperationsOfTheProgramAreExactOnTheWire) {
  RestServer server;
  server.SetReply("GET", "/gw/api/v0/account/12/folder/tree",
                  {.body = R"({"children":[{"folder_id":2,"level":1,"name":"Work","path":"/Work"}],)"
                           R"("folder_id":1,"level":0,"name":"root","path":"/"})"});
  server.SetReply("POST", "/gw/api/v0/account/12/recording/345/share",
                  {.body = R"({"shared_id":"abc","type":"public_link","account_id":12})"});
  Facade f;
  f.settings->Set("secret-key-123", server.BaseURL() + "/gw");
  testing::LogCapture logs;

  auto tree = f.rest->GetFolderTree(Ten(), 12);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(tree->StatusCode(), 200);
  ASSERT_TRUE(tree->JSON200.has_value());
  EXPECT_EQ((*tree->JSON200->Children)[0].Name, "Work");

  // The shell's path for the other three: the raw operations of the client.
  auto client = f.rest->GetClient();
  ASSERT_TRUE(client.has_value());
  UpdateRecordingData update{.FolderId = 7, .Label = "Планёрка <1>", .SatelliteName = "desk"};
  auto put = (*client)->UpdateRecording(Ten(), 12, 345, update);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ((*put)->StatusCode, 200);
  auto link = (*client)->CreatePublicLink(Ten(), 12, 345, CreateSharedLinkData{345});
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*(*link)->ReadAll(), R"({"shared_id":"abc","type":"public_link","account_id":12})");
  auto shares = (*client)->ListRecordingShares(Ten(), 12, 345);
  ASSERT_TRUE(shares.has_value());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  struct Want {
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;
  } want[] = {
      {"GET", "/gw/api/v0/account/12/folder/tree", nullptr, ""},
      {"PUT", "/gw/api/v0/account/12/recording/345", "application/json",
       "{\"folder_id\":7,\"label\":\"Планёрка \\u003c1\\u003e\",\"recording_type\":null,\"satellite_name\":\"desk\"}"},
      {"POST", "/gw/api/v0/account/12/recording/345/share", "application/json", R"({"recording_id":345})"},
      {"GET", "/gw/api/v0/account/12/recording/345/shares", nullptr, ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer secret-key-123");
    EXPECT_EQ(reqs[i].HasHeader("Content-Type"), want[i].content_type != nullptr);
    if (want[i].content_type) {
      EXPECT_EQ(reqs[i].Header("Content-Type"), want[i].content_type);
      EXPECT_EQ(reqs[i].Header("Content-Length"), std::to_string(reqs[i].body.size()));
    }
    EXPECT_EQ(reqs[i].body, want[i].body);
  }
  auto lines = logs.Lines();
  EXPECT_EQ(testing::Matching(lines, "[REST] Base URL: " + server.BaseURL() + "/gw").size(), 1u);
  EXPECT_EQ(testing::Matching(lines, "[REST] Adding auth header: Bearer").size(), 4u);
  EXPECT_EQ(testing::Matching(lines, "[REST] Request URL: " + server.BaseURL() + "/gw/api/v0/account/12/folder/tree").size(), 1u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("key-123"), std::string::npos) << l;
  }
}

TEST(RestFacadeTest, TheKeyComesFromTheLiveSettingsAtEachRequest) {
  RestServer server;
  Facade f;
  f.settings->Set(std::nullopt, server.BaseURL());
  testing::LogCapture logs;
  ASSERT_TRUE(f.rest->GetAccount(Ten(), 1).has_value());
  f.settings->Set("k");  // sign-in: one character is a whole key too
  ASSERT_TRUE(f.rest->GetAccount(Ten(), 1).has_value());
  f.settings->Set("");  // signed out with an empty key
  ASSERT_TRUE(f.rest->GetAccount(Ten(), 1).has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));
  EXPECT_EQ(testing::Matching(logs.Lines(), "[REST] WARNING: No auth key available!").size(), 2u);
}

TEST(RestFacadeTest, BuildFailuresSendNothingAndAreTriedAgain) {
  RestServer server;
  Facade f;
  f.settings->Set("k", "");
  {
    testing::LogCapture logs;
    auto r = f.rest->ListAccounts(Ten());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "app_url is not configured");
    EXPECT_EQ(f.rest->GetClient().error().Message(), "app_url is not configured");
    EXPECT_TRUE(logs.Lines().empty());
  }
  f.settings->Set("k", "127.0.0.1:8080");
  auto colon = f.rest->GetFolderTree(Ten(), 1);
  ASSERT_FALSE(colon.has_value());
  EXPECT_TRUE(colon.error().Message().starts_with("failed to parse app URL: ")) << colon.error().Message();
  // A host and port without scheme reads as the scheme "localhost": the
  // build succeeds, the request fails.
  f.settings->Set("k", "localhost:" + std::to_string(server.Port()));
  auto odd = f.rest->GetFolderTree(Ten(), 1);
  ASSERT_FALSE(odd.has_value());
  EXPECT_NE(odd.error().Message().find("unsupported protocol scheme"), std::string::npos);
  ASSERT_TRUE(f.rest->Close().has_value());
  f.settings->Set("k", server.BaseURL());
  EXPECT_TRUE(f.rest->GetFolderTree(Ten(), 1).has_value());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(RestFacadeTest, HostWithoutSchemeGetsHttps) {
  Facade f;
  f.settings->Set("k", "api.example.invalid/gw");
  testing::LogCapture logs;
  auto client = f.rest->GetClient();
  ASSERT_TRUE(client.has_value());
  auto* raw = dynamic_cast<Client*>((*client)->ClientInterface.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Server, "https://api.example.invalid/gw/");
  EXPECT_EQ(testing::Matching(logs.Lines(), "[REST] Base URL: https://api.example.invalid/gw").size(), 1u);
  // The same client for every later call, until Close.
  EXPECT_EQ(f.rest->GetClient()->get(), client->get());
  ASSERT_TRUE(f.rest->Close().has_value());
  EXPECT_NE(f.rest->GetClient()->get(), client->get());
  EXPECT_EQ(testing::Matching(logs.Lines(), "[REST] Base URL:").size(), 2u);
}

TEST(RestFacadeTest, TheKeyTravelsOnlyOverHttpsOrToThisComputer) {
  auto settings = std::make_shared<LiveSettings>();
  settings->Set("topsecret");
  auto editor = authRequestEditor(settings);
  struct Case {
    const char* url;
    bool sent;
  } cases[] = {
      {"https://api.example.com/api/v0/user", true},
      {"http://api.example.com/api/v0/user", false},
      {"http://127.0.0.1:8080/api/v0/user", true},
      {"http://127.5.0.1/api/v0/user", true},
      {"http://localhost/api/v0/user", true},
      {"http://[::1]:80/api/v0/user", true},
      {"http://10.0.0.1/api/v0/user", false},
      {"http://localhost.example.com/x", false},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    HttpRequest req;
    req.URL = c.url;
    req.Headers.Set("authorization", "Bearer stale");
    ASSERT_TRUE(editor(Context::Background(), req).has_value());
    EXPECT_EQ(req.Headers.Get("Authorization") == "Bearer topsecret", c.sent) << c.url;
  }
  // User information and query never reach the log.
  HttpRequest req;
  req.URL = "https://user:pa55@api.example.com/api/v0/search?query=private";
  ASSERT_TRUE(editor(Context::Background(), req).has_value());
  auto lines = logs.Lines();
  EXPECT_TRUE(AnyLineContains(lines, "[REST] Request URL: https://api.example.com/api/v0/search"));
  for (const auto& l : lines) {
    for (const char* secret : {"topsecret", "pa55", "private", "user:"}) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

TEST(RestFacadeTest, ConcurrentFirstCallsBuildOneClient) {
  RestServer server;
  Facade f;
  f.settings->Set("k", server.BaseURL());
  testing::LogCapture logs;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = f.rest->GetFolderTree(Ten(), 1);
      if (r && r->StatusCode() == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(testing::Matching(logs.Lines(), "[REST] Base URL:").size(), 1u);
  EXPECT_EQ(server.Requests().size(), 4u);
}

// ---------------------------------------------------------------------------

TEST(RestClientTest, OptionsAndEditorsRunInOrderAndStopAtTheFirstError) {
  EXPECT_EQ((*NewClient(""))->Server, "/");
  EXPECT_EQ((*NewClient("https://h/gw/"))->Server, "https://h/gw/");
  std::vector<std::string> trace;
  auto failing = [&](Client&) -> Status {
    trace.push_back("opt1");
    return Fail("option one failed");
  };
  auto second = [&](Client&) -> Status {
    trace.push_back("opt2");
    return Ok();
  };
  auto failed = NewClient("https://h", {failing, second});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "option one failed");
  EXPECT_EQ(trace, std::vector<std::string>{"opt1"});

  class NoSend : public HttpRequestDoer {
   public:
    int calls = 0;
    Result<std::shared_ptr<HttpResponse>> Do(HttpRequest&) override {
      ++calls;
      return Fail("sent");
    }
  };
  auto doer = std::make_shared<NoSend>();
  trace.clear();
  auto editor = [&](std::string name, bool ok) -> RequestEditorFn {
    return [&trace, name, ok](const Context&, HttpRequest& req) -> Status {
      trace.push_back(name + ":" + req.Headers.Get("Content-Type"));
      return ok ? Ok() : Fail(name + " refused");
    };
  };
  auto client = NewClient("https://h", {WithRequestEditorFn(editor("a", true)), WithRequestEditorFn(editor("b", true)),
                                        [&](Client& c) -> Status {
                                          c.Client = doer;
                                          return Ok();
                                        }});
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->CreateAccount(Context::Background(), CreateAccountData{"n"}, {editor("c", false), editor("d", true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "c refused");
  EXPECT_EQ(doer->calls, 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"a:application/json", "b:application/json", "c:application/json"}));
  // A builder error comes back before any editor runs.
  trace.clear();
  auto bad = (*client)->GetRecordingBySharedLink(Context::Background(), 1, "..");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(trace.empty());
}

TEST(RestClientTest, TlsWithTheTestAuthorityCarriesTheKey) {
  RestServer server(/*tls=*/true);
  auto settings = std::make_shared<LiveSettings>();
  settings->Set("tls-key");
  auto make = [&](std::string ca) {
    return NewClientWithResponses(server.BaseURL(), {WithRequestEditorFn(authRequestEditor(settings)),
                                                     [ca](Client& c) -> Status {
                                                       c.Client = NewCurlDoer({.ca_file = ca});
                                                       return Ok();
                                                     }});
  };
  auto trusted = make(server.CAFile());
  ASSERT_TRUE(trusted.has_value());
  auto r = (*trusted)->VersionWithResponse(Ten());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer tls-key");
  // Without the test CA the server is not trusted: a transport error.
  auto untrusted = make("/nonexistent/ca.pem");
  EXPECT_FALSE((*untrusted)->VersionWithResponse(Ten()).has_value());
}

TEST(RestClientTest, AnswersAreBoundedAndFailuresAreErrors) {
  RestServer server;
  auto with_doer = [&](CurlDoerOptions options) {
    return *NewClientWithResponses(server.BaseURL(), {[options](Client& c) -> Status {
                                     c.Client = NewCurlDoer(options);
                                     return Ok();
                                   }});
  };
  auto small = with_doer({.max_body_bytes = 1000});
  server.SetReply("GET", "/api/v0/version", {.body = std::string(5000, ' ') + "{}"});
  auto big = small->VersionWithResponse(Ten());
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("http: response body larger than 1000 bytes"), std::string::npos)
      << big.error().Message();
  server.SetReply("GET", "/api/v0/version", {.body = std::string(900, ' ') + "{}"});
  EXPECT_TRUE(small->VersionWithResponse(Ten()).has_value());

  // A body cut short: the transport's error, no record.
  server.SetReply("GET", "/api/v0/health", {.body = R"({"status":"Ok","checks":{}})", .cut_after = 5});
  auto cut = small->HealthWithResponse(Ten());
  EXPECT_FALSE(cut.has_value());

  // An undecodable 200: no record, the reader's error.
  server.SetReply("GET", "/api/v0/user", {.body = R"({"user_id":"not a number"})"});
  auto undecodable = small->GetCurrentUserWithResponse(Ten());
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_NE(undecodable.error().Message().find("user_id"), std::string::npos) << undecodable.error().Message();

  // Statuses are data.
  server.SetReply("GET", "/api/v0/account/1", {.status = 404, .body = R"({"detail":"nope"})"});
  auto missing = small->GetAccountWithResponse(Ten(), 1);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->StatusCode(), 404);
  EXPECT_EQ(missing->Status(), "404 Not Found");
  EXPECT_FALSE(missing->JSON200.has_value());
  EXPECT_FALSE(missing->JSON422.has_value());

  // An ended context: no request, the context's error.
  auto cancelled = Context::Background();
  cancelled.Cancel();
  auto c = small->VersionWithResponse(cancelled);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(Context::Canceled()));
  auto expired = small->VersionWithResponse(Context::WithTimeout(std::chrono::milliseconds(-1)));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(Context::DeadlineExceeded()));

  // Nothing listens: a transport error.
  const std::string gone = server.BaseURL();
  auto closed = *NewClientWithResponses("http://127.0.0.1:1");
  EXPECT_FALSE(closed->HealthWithResponse(Ten()).has_value());
}

// ---------------------------------------------------------------------------
// Every operation of the catalogue.

struct SweepOutcome {
  std::optional<std::string> error;
  int status = 0;
  std::optional<std::string> json200;  // the decoded 200 body, encoded again
  bool json422 = false;
};

template <class R>
SweepOutcome Outcome(const Result<R>& r) {
  SweepOutcome o;
  if (!r) {
    o.error = r.error().Message();
    return o;
  }
  o.status = r->StatusCode();
  if (r->JSON200) {
    auto text = MarshalJson(*r->JSON200);
    o.json200 = text ? *text : "encode failed: " + text.error().Message();
  }
  if constexpr (R::kHas422) o.json422 = r->JSON422.has_value();
  return o;
}

struct SweepRow {
  const char* name;
  const char* method;
  const char* path;
  const char* content_type;
  bool has422;
  const char* sample200;
  SweepOutcome (*call)(ClientWithResponses&, const Context&);
};

const char kMultipartBody[] =
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ogg\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\nOggS\r\n--b--\r\n";

const SweepRow kSweep[] = {
#include "rest/api_sweep.inc"
};

TEST(RestSweepTest, EveryOperationSendsItsRequestAndParsesItsAnswers) {
  ASSERT_EQ(std::size(kSweep), 97u);
  RestServer server;
  auto client = NewClientWithResponses(server.BaseURL() + "/gw");
  ASSERT_TRUE(client.has_value());
  const std::string invalid = R"({"detail":[{"loc":["query",0],"msg":"m","type":"t"}]})";
  std::set<std::string> names;
  for (const auto& row : kSweep) {
    SCOPED_TRACE(row.name);
    names.insert(row.name);
    server.ClearRequests();
    server.SetDefaultReply({.body = row.sample200});
    auto ok = row.call(**client, Ten());
    ASSERT_FALSE(ok.error.has_value()) << *ok.error;
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.json200.has_value());
    // Decoding and encoding again gives back every member of the answer.
    EXPECT_EQ(nlohmann::json::parse(*ok.json200), nlohmann::json::parse(row.sample200));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, row.method);
    EXPECT_EQ(reqs[0].target, row.path);
    EXPECT_EQ(reqs[0].Header("Content-Type"), row.content_type);
    EXPECT_EQ(reqs[0].HasHeader("Content-Type"), *row.content_type != '\0');

    server.SetDefaultReply({.status = 422, .body = invalid});
    auto rejected = row.call(**client, Ten());
    ASSERT_FALSE(rejected.error.has_value());
    EXPECT_EQ(rejected.status, 422);
    EXPECT_FALSE(rejected.json200.has_value());
    EXPECT_EQ(rejected.json422, row.has422);
  }
  EXPECT_EQ(names.size(), 97u);
}

}  // namespace
}  // namespace qv::rest
