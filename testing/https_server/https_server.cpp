/*
 * Runs an httplib TLS server on a thread of its own and answers GET requests from tables that the
 * test fills. Handle records the request, then looks the path up among redirects, texts and files
 * in that order; for a file it picks the next scripted Reply and passes it to SendFile, which sets
 * status and headers and installs a callback that produces the body piece by piece. Test thread
 * and server threads meet in State, whose mutex guards the tables, the request log and the
 * released flag.
 */
#include "testing/https_server/https_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "testing/https_server/listen.h"
#include "testing/https_server/test_ca.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

struct FileEntry {
  std::shared_ptr<const std::string> body;
  std::string etag;
  std::vector<HttpsServer::Reply> replies;
  int served = 0;
};

// The generation makes the tag differ even when the same body is set twice; the quotes are part of
// an ETag's syntax.
std::string MakeETag(const std::string& body, int generation) {
  return fmt::format("\"{:x}-{}\"", std::hash<std::string>{}(body), generation);
}

// "bytes=N-" → N; anything else → none.
std::optional<std::size_t> RangeStart(const std::string& range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  // For "bytes=4-" the length is 8, so one character from position 6 is taken: "4". "bytes=-"
  // leaves no digits and yields none.
  std::string digits = range.substr(6, range.size() - 7);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

}  // namespace

struct HttpsServer::State {
  TestCertificates certs;
  std::string ca_dir;
  std::string ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards the fields from here down; those above, apart from thread itself, are set before the
  // accept loop starts and are read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a body that reaches its stall point after ReleaseStalls does not wait.
  bool released = false;
  int generation = 0;
  std::map<std::string, FileEntry> files;
  struct Text {
    int status;
    std::string body;
    std::string content_type;
  };
  std::map<std::string, Text> texts;
  std::map<std::string, std::string> redirects;
  std::vector<RequestRecord> requests;

  void Handle(const httplib::Request& req, httplib::Response& res);
  void SendFile(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const std::string> body,
                const std::string& etag, const Reply& reply);
};

void HttpsServer::State::Handle(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, never by the library.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::unique_lock lock(mu);
  // Recorded before the lookup, so a path that ends in 404 is counted too.
  requests.push_back({req.path, req.get_header_value("Range"), req.get_header_value("If-Range")});
  if (auto it = redirects.find(req.path); it != redirects.end()) {
    res.set_redirect(it->second, 302);
    return;
  }
  if (auto it = texts.find(req.path); it != texts.end()) {
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.content_type);
    return;
  }
  auto it = files.find(req.path);
  if (it == files.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  FileEntry& f = it->second;
  Reply reply;
  // With three replies, requests 1 to 5 use entries 0, 1, 2, 2 and 2. An empty script leaves the
  // default Reply, which honours ranges.
  if (!f.replies.empty()) reply = f.replies[std::min<std::size_t>(f.served, f.replies.size() - 1)];
  f.served++;
  // Body and tag are taken under one lock, so they belong together, and the shared pointer keeps
  // this body alive if SetFileBody replaces it during the transfer.
  auto body = f.body;
  std::string etag = f.etag;
  lock.unlock();
  SendFile(req, res, std::move(body), etag, reply);
}

void HttpsServer::State::SendFile(const httplib::Request& req, httplib::Response& res,
                                  std::shared_ptr<const std::string> body, const std::string& etag,
                                  const Reply& reply) {
  res.set_header("ETag", etag);
  if (reply.status != 0) {
    res.status = reply.status;
    return;
  }
  std::size_t size = body->size();
  std::optional<std::size_t> start = RangeStart(req.get_header_value("Range"));
  std::string if_range = req.get_header_value("If-Range");
  // A stale tag drops the range: "bytes=4-" with an old If-Range is then answered as if no range
  // had been asked for.
  if (start && reply.honour_if_range && !if_range.empty() && if_range != etag) start.reset();

  std::size_t from = 0;
  res.status = 200;
  // Applies also when the range was just dropped. With 4 and a 10-byte file the header reads
  // "bytes 4-9/10".
  if (!start && reply.unasked_range_from) {
    from = std::min(*reply.unasked_range_from, size);
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
  } else if (start) {
    switch (reply.range) {
      case RangeMode::kHonour:
        // An empty file ends here whatever the start, so size - 1 below cannot wrap round.
        if (*start >= size) {
          res.status = 416;
          res.set_header("Content-Range", fmt::format("bytes */{}", size));
          return;
        }
        from = *start;
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
        break;
      case RangeMode::kIgnore:
        break;
      case RangeMode::kWrongStart:
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", size - 1, size));
        break;
      case RangeMode::kRefuse:
        res.status = 416;
        return;
    }
  }

  // These bodies repeat the file from its first byte; from, cut_after and stall_after play no
  // part, while the status and Content-Range set above stay.
  if (reply.claimed_length || reply.endless) {
    auto repeat = [body, size](std::size_t offset, httplib::DataSink& sink) {
      if (size == 0) return false;
      // In a 10-byte file, offset 12 gives position 2, and at most 8 bytes follow before the file
      // starts over.
      const std::size_t at = offset % size;
      return sink.write(body->data() + at, std::min<std::size_t>(size - at, 16384));
    };
    if (reply.endless) {
      res.set_content_provider("application/octet-stream",
                               [repeat](std::size_t offset, httplib::DataSink& sink) { return repeat(offset, sink); });
    } else {
      res.set_content_provider(static_cast<std::size_t>(*reply.claimed_length), "application/octet-stream",
                               [repeat](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return repeat(offset, sink);
                               });
    }
    return;
  }

  std::size_t length = size - from;
  std::size_t limit = length;
  // Counts from the start of the slice, not of the file: a range from 4 with cut_after 3 sends
  // file bytes 4 to 6.
  if (reply.cut_after) limit = std::min(limit, *reply.cut_after);
  std::optional<std::size_t> stall = reply.stall_after;
  bool cut = reply.cut_after && *reply.cut_after < length;
  // Writes body bytes [offset, end) of the slice, honouring the stall point.
  auto write = [this, body, from, limit, stall, cut](std::size_t offset, std::size_t want,
                                                     httplib::DataSink& sink) -> bool {
    if (stall && offset >= *stall) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return released; });
    }
    // False makes the library close the connection. After a cut, fewer bytes than the stated
    // Content-Length have gone out, so the client sees a truncated body.
    if (offset >= limit) return !cut;
    std::size_t n = std::min(want, limit - offset);
    // Ends this piece exactly at the stall point: with stall_after 4 and 10 bytes wanted, 4 are
    // sent and the next call, at offset 4, waits.
    if (stall && offset < *stall) n = std::min(n, *stall - offset);
    n = std::min<std::size_t>(n, 16384);
    return sink.write(body->data() + from + offset, n);
  };
  if (reply.no_length) {
    res.set_content_provider("application/octet-stream",
                             [write, limit](std::size_t offset, httplib::DataSink& sink) {
                               // Without a length the body ends when the
                               // connection closes.
                               if (offset >= limit) return false;
                               return write(offset, limit - offset, sink);
                             });
  } else {
    res.set_content_provider(length, "application/octet-stream",
                             [write](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                               return write(offset, want, sink);
                             });
  }
}

HttpsServer::HttpsServer() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.certs = MakeTestCertificates();
  char tmpl[] = "/tmp/qv_https_server_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  s.ca_dir = tmpl;
  s.ca_file = s.ca_dir + "/ca.pem";
  std::ofstream(s.ca_file) << s.certs.ca_pem;

  s.server = std::make_unique<httplib::SSLServer>(s.certs.server_cert.get(), s.certs.server_key.get());
  if (!s.server->is_valid()) throw std::runtime_error("cannot set up the TLS server");
  s.server->set_keep_alive_max_count(100);
  // A raw pointer, because State owns the server: a shared pointer held by the handler would form
  // a cycle and State would never be freed.
  State* raw = &s;
  s.server->Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind the test server");
  // Comes last: the accept loop needs the handler and the bound port.
  s.thread = StartAcceptLoop(*s.server);
}

HttpsServer::~HttpsServer() {
  // A body waiting at its stall point would keep the server thread from finishing, and the join
  // below would not return.
  ReleaseStalls();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::error_code ec;
  fs::remove_all(state_->ca_dir, ec);
}

std::string HttpsServer::BaseURL() const { return fmt::format("https://127.0.0.1:{}", state_->port); }
std::string HttpsServer::CAFile() const { return state_->ca_file; }

void HttpsServer::ServeFile(const std::string& path, std::string body, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  FileEntry& f = state_->files[path];
  f.etag = MakeETag(body, ++state_->generation);
  f.body = std::make_shared<const std::string>(std::move(body));
  f.replies = std::move(replies);
  f.served = 0;
}

void HttpsServer::SetFileBody(const std::string& path, std::string body) {
  std::lock_guard lock(state_->mu);
  FileEntry& f = state_->files[path];
  f.etag = MakeETag(body, ++state_->generation);
  f.body = std::make_shared<const std::string>(std::move(body));
}

void HttpsServer::SetReplies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  FileEntry& f = state_->files[path];
  f.replies = std::move(replies);
  f.served = 0;
}

void HttpsServer::ServeText(const std::string& path, std::string body, int status, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->texts[path] = {status, std::move(body), std::move(content_type)};
}

void HttpsServer::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(state_->mu);
  state_->redirects[path] = std::move(location);
}

void HttpsServer::ReleaseStalls() {
  {
    // Setting the flag under the lock keeps a waiter from testing it, missing the notify and then
    // sleeping on.
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::vector<HttpsServer::RequestRecord> HttpsServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int HttpsServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                        [&](const RequestRecord& r) { return r.path == path; }));
}

std::string HttpsServer::ETag(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find(path);
  return it == state_->files.end() ? std::string() : it->second.etag;
}

}  // namespace qv::testing
