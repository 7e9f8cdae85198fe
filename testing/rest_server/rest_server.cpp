/*
 * Answers HTTP or HTTPS requests on a free loopback port from tables that the test fills in. A
 * single handler serves all registered methods: it records the request, then picks the exact
 * reply, else the first matching pattern, else the default. The tables and the record are shared
 * by the server's threads and the test, so one mutex guards them and replies can change while the
 * server runs.
 */
#include "testing/rest_server/rest_server.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <httplib.h>

#include "testing/https_server/listen.h"
#include "testing/https_server/test_ca.h"

namespace qv::testing {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal does not check the end of the
  // second string. The characters are unsigned because std::tolower is undefined for negative
  // values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

struct RestServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  std::string ca_dir;
  std::string ca_file;
  std::optional<TestCertificates> certs;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Reply> replies;
  // Searched in the order of insertion, which is what makes the first matching pattern win.
  std::vector<std::tuple<std::string, std::regex, Reply>> patterns;
  Reply default_reply;
  std::vector<Request> requests;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    for (const auto& [name, part] : req.files) r.form.emplace_back(name, part.content);
    // Without a query find returns npos and substr keeps the whole target; "/a?x=1" becomes "/a".
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    Reply reply;
    {
      // The request is recorded before its answer goes out, so a client that has its answer will
      // find the request in Requests(). The reply is copied out, and the response is built without
      // the lock.
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
      auto it = replies.find({req.method, raw_path});
      if (it != replies.end()) {
        reply = it->second;
      } else {
        reply = default_reply;
        for (const auto& [method, pattern, pattern_reply] : patterns) {
          if (method == req.method && std::regex_match(raw_path, pattern)) {
            reply = pattern_reply;
            break;
          }
        }
      }
    }
    res.status = reply.status;
    // emplace adds a field beside an existing one of the same name, which allows a second
    // Content-Type.
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    if (reply.cut_after) {
      // The provider runs after this function has returned, so it shares ownership of the body
      // instead of pointing into the local reply.
      auto body = std::make_shared<std::string>(reply.body);
      const std::size_t cut = *reply.cut_after;
      res.set_content_provider(body->size(), reply.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Returning false makes the library give up on the response. With
                                 // a body of 10 bytes and a cut of 3, the first call sends 3
                                 // bytes, the next comes with offset 3 and ends it, although 10
                                 // were announced.
                                 if (offset >= cut) return false;
                                 sink.write(body->data() + offset, cut - offset);
                                 return true;
                               });
      return;
    }
    if (reply.content_type.empty()) {
      // set_content would add a Content-Type field, so the body is assigned directly.
      res.body = reply.body;
    } else {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  }
};

std::string RestServer::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The first field of that name wins. An absent field also gives an empty string; HasHeader
    // tells the two apart.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RestServer::Request::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

RestServer::RestServer(bool tls) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.tls = tls;
  if (tls) {
    s.certs = MakeTestCertificates();
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/qv_rest_server_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    s.ca_dir = tmpl;
    s.ca_file = s.ca_dir + "/ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(s.ca_file) << s.certs->ca_pem;
    s.server = std::make_unique<httplib::SSLServer>(s.certs->server_cert.get(), s.certs->server_key.get());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) throw std::runtime_error("cannot set up the test server");
  // A raw pointer avoids a cycle, since the state owns the server that owns the handler. The
  // destructor joins the accept thread before it lets go of the state.
  State* raw = &s;
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Patch(".*", handler);
  // Binding happens before the accept thread starts, so the port is known when the constructor
  // returns.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind the test server");
  s.thread = StartAcceptLoop(*s.server);
}

RestServer::~RestServer() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  if (!state_->ca_dir.empty()) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(state_->ca_dir, ec);
  }
}

std::string RestServer::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", state_->port);
}
int RestServer::Port() const { return state_->port; }
std::string RestServer::CAFile() const { return state_->ca_file; }

void RestServer::SetReply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[{method, path}] = std::move(reply);
}

void RestServer::SetPatternReply(const std::string& method, const std::string& path_pattern, Reply reply) {
  std::lock_guard lock(state_->mu);
  // Patterns are appended, so setting the same one twice leaves the earlier reply in force, unlike
  // SetReply, which replaces. A malformed expression throws std::regex_error.
  state_->patterns.emplace_back(method, std::regex(path_pattern), std::move(reply));
}

void RestServer::SetDefaultReply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->default_reply = std::move(reply);
}

std::vector<RestServer::Request> RestServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void RestServer::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace qv::testing
