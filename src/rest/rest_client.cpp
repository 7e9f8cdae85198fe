#include "rest/rest_client.h"

#include "base/log.h"

namespace qv::rest {

RestClient::RestClient(std::shared_ptr<const common::SettingsProvider> settings)
    : settings_(std::move(settings)) {}

std::shared_ptr<RestClient> NewRestClient(std::shared_ptr<const common::SettingsProvider> settings) {
  return std::make_shared<RestClient>(std::move(settings));
}

RequestEditorFn authRequestEditor(std::shared_ptr<const common::SettingsProvider> settings) {
  return [settings = std::move(settings)](const Context&, HttpRequest& req) -> Status {
    Logf("[REST] Request URL: {}", RedactURL(req.URL));
    const auto key = settings->Get().auth_key;
    if (!key || key->empty()) {
      Log("[REST] WARNING: No auth key available!");
      return Ok();
    }
    auto url = ParseURL(req.URL);
    if (!url || (url->Scheme != "https" && !IsLoopbackHost(url->Hostname()))) {
      Log("[REST] WARNING: auth key not sent: the server is neither https nor on this computer");
      return Ok();
    }
    req.Headers.Set("Authorization", "Bearer " + *key);
    Log("[REST] Adding auth header: Bearer");
    return Ok();
  };
}

Status RestClient::ensureClient() {
  std::lock_guard lock(mu_);
  if (client_) return Ok();
  const std::string app_url = settings_->Get().app_url;
  if (app_url.empty()) return Fail("app_url is not configured");
  auto parsed = ParseURL(app_url);
  if (!parsed) return WrapFail("failed to parse app URL", parsed.error());
  std::string base = app_url;
  if (parsed->Scheme.empty()) {
    // A host, optionally with a path, becomes that host and path under https.
    base = app_url.starts_with("//") ? "https:" + app_url : "https://" + app_url;
  }
  Logf("[REST] Base URL: {}", RedactURL(base));
  auto client = NewClientWithResponses(base, {WithRequestEditorFn(authRequestEditor(settings_))});
  if (!client) return WrapFail("failed to create REST client", client.error());
  client_ = std::move(*client);
  return Ok();
}

Result<std::shared_ptr<ClientWithResponses>> RestClient::GetClient() {
  if (auto st = ensureClient(); !st) return Fail(st.error());
  std::lock_guard lock(mu_);
  if (!client_) return Fail("REST client was closed");
  return client_;
}

Status RestClient::Close() {
  std::lock_guard lock(mu_);
  client_.reset();
  return Ok();
}

#define QV_REST_CALL(expr)                     \
  auto client = GetClient();                   \
  if (!client) return Fail(client.error());    \
  return (*client)->expr

Result<ListAccountsResponse> RestClient::ListAccounts(const Context& ctx) {
  QV_REST_CALL(ListAccountsWithResponse(ctx));
}
Result<GetAccountResponse> RestClient::GetAccount(const Context& ctx, std::int64_t accountId) {
  QV_REST_CALL(GetAccountWithResponse(ctx, accountId));
}
Result<CreateAccountResponse> RestClient::CreateAccount(const Context& ctx, const CreateAccountData& body) {
  QV_REST_CALL(CreateAccountWithResponse(ctx, body));
}
Result<UpdateAccountResponse> RestClient::UpdateAccount(const Context& ctx, std::int64_t accountId,
                                                        const AccountData& body) {
  QV_REST_CALL(UpdateAccountWithResponse(ctx, accountId, body));
}
Result<DeleteAccountResponse> RestClient::DeleteAccount(const Context& ctx, std::int64_t accountId) {
  QV_REST_CALL(DeleteAccountWithResponse(ctx, accountId));
}
Result<GetFolderTreeResponse> RestClient::GetFolderTree(const Context& ctx, std::int64_t accountId) {
  QV_REST_CALL(GetFolderTreeWithResponse(ctx, accountId));
}
Result<UpdateRecordingResponse> RestClient::UpdateRecording(const Context& ctx, std::int64_t accountId,
                                                            std::int64_t recordingId,
                                                            const UpdateRecordingData& body) {
  QV_REST_CALL(UpdateRecordingWithResponse(ctx, accountId, recordingId, body));
}
Result<CreatePublicLinkResponse> RestClient::CreatePublicLinkWithResponse(
    const Context& ctx, std::int64_t accountId, std::int64_t recordingId, const CreateSharedLinkData& body) {
  QV_REST_CALL(CreatePublicLinkWithResponse(ctx, accountId, recordingId, body));
}
Result<ListRecordingSharesResponse> RestClient::ListRecordingSharesWithResponse(
    const Context& ctx, std::int64_t accountId, std::int64_t recordingId) {
  QV_REST_CALL(ListRecordingSharesWithResponse(ctx, accountId, recordingId));
}

#undef QV_REST_CALL

}  // namespace qv::rest
