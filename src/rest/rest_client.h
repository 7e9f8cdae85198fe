// The one object through which the program reaches the server's REST API.
//
// The facade builds its typed client on first use from `app_url` of the
// settings (a value without a scheme gets "https") and puts the bearer key on
// every request that client sends. Both settings are read from the live
// settings source: `app_url` at each build, `auth_key` at each request, so a
// sign-in or sign-out reaches the next request. The key travels only over
// https or to a loopback host, and no log line carries any of it.
//
// Every call runs on the caller's task and is bounded by the caller's
// Context; an HTTP status of any value is data, not an error.
#pragma once

#include <memory>
#include <mutex>

#include "common/settings.h"
#include "rest/api.h"

namespace qv::rest {

class RestClient {
 public:
  explicit RestClient(std::shared_ptr<const common::SettingsProvider> settings);

  // The typed client, built on first use.
  Result<std::shared_ptr<ClientWithResponses>> GetClient();
  // Drops the client; the next call builds a new one. Never fails.
  Status Close();

  Result<ListAccountsResponse> ListAccounts(const Context& ctx);
  Result<GetAccountResponse> GetAccount(const Context& ctx, std::int64_t accountId);
  Result<CreateAccountResponse> CreateAccount(const Context& ctx, const CreateAccountData& body);
  Result<UpdateAccountResponse> UpdateAccount(const Context& ctx, std::int64_t accountId,
                                              const AccountData& body);
  Result<DeleteAccountResponse> DeleteAccount(const Context& ctx, std::int64_t accountId);
  Result<GetFolderTreeResponse> GetFolderTree(const Context& ctx, std::int64_t accountId);
  Result<UpdateRecordingResponse> UpdateRecording(const Context& ctx, std::int64_t accountId,
                                                  std::int64_t recordingId,
                                                  const UpdateRecordingData& body);
  Result<CreatePublicLinkResponse> CreatePublicLinkWithResponse(const Context& ctx,
                                                                std::int64_t accountId,
                                                                std::int64_t recordingId,
                                                                const CreateSharedLinkData& body);
  Result<ListRecordingSharesResponse> ListRecordingSharesWithResponse(const Context& ctx,
                                                                      std::int64_t accountId,
                                                                      std::int64_t recordingId);

 private:
  Status ensureClient();

  std::shared_ptr<const common::SettingsProvider> settings_;
  std::mutex mu_;
  std::shared_ptr<ClientWithResponses> client_;
};

std::shared_ptr<RestClient> NewRestClient(std::shared_ptr<const common::SettingsProvider> settings);

// The bearer editor: logs the request URL (without user information and
// query) and sets "Authorization: Bearer <key>" when the settings hold a key
// and the request goes over https or to a loopback host.
RequestEditorFn authRequestEditor(std::shared_ptr<const common::SettingsProvider> settings);

}  // namespace qv::rest
