// The parts of the raw client that every operation shares.
#include "rest/api.h"

namespace qv::rest {

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) -> Status {
    c.RequestEditors.push_back(fn);
    return Ok();
  };
}

Status Client::applyEditors(const Context& ctx, HttpRequest& req,
                            const rest::RequestEditors& additionalEditors) const {
  for (const auto& editor : RequestEditors) {
    if (auto st = editor(ctx, req); !st) return st;
  }
  for (const auto& editor : additionalEditors) {
    if (auto st = editor(ctx, req); !st) return st;
  }
  return Ok();
}

Result<std::shared_ptr<HttpResponse>> Client::Send(Result<HttpRequest> req, const Context& ctx,
                                                   const rest::RequestEditors& extra) const {
  if (!req) return Fail(req.error());
  req->Ctx = ctx;
  if (auto st = applyEditors(ctx, *req, extra); !st) return Fail(st.error());
  return Client->Do(*req);
}

Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> opts) {
  auto client = std::make_shared<rest::Client>();
  client->Server = std::move(server);
  for (const auto& opt : opts) {
    if (auto st = opt(*client); !st) return Fail(st.error());
  }
  if (!client->Server.ends_with("/")) client->Server += "/";
  if (!client->Client) client->Client = NewCurlDoer();
  return client;
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    std::vector<ClientOption> opts) {
  auto client = NewClient(std::move(server), std::move(opts));
  if (!client) return Fail(client.error());
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

}  // namespace qv::rest
