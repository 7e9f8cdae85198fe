/*
 * Drives the server with a real TLS client and checks the scripted answers against what arrives.
 * Each test builds its own server, fills its routes first and then sends the requests one after
 * another, because the reply script advances with each request for the path.
 */
#include "testing/https_server/https_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace qv::testing {
namespace {

std::unique_ptr<httplib::SSLClient> Client(const HttpsServer& server) {
  auto port = std::stoi(server.BaseURL().substr(server.BaseURL().rfind(':') + 1));
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(server.CAFile().c_str());
  // With this on, a request succeeds if the server's certificate leads back to the test CA, so a
  // successful Get tests the certificates as well.
  client->enable_server_certificate_verification(true);
  return client;
}

TEST(HttpsServerTest, ServesTrustedFilesWithScriptedRanges) {
  HttpsServer server;
  server.ServeFile("/f", "0123456789",
                   {{}, {.range = HttpsServer::RangeMode::kIgnore}, {.range = HttpsServer::RangeMode::kRefuse}});
  auto client = Client(server);

  auto honoured = client->Get("/f", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(honoured) << httplib::to_string(honoured.error());
  EXPECT_EQ(honoured->status, 206);
  EXPECT_EQ(honoured->body, "456789");
  EXPECT_EQ(honoured->get_header_value("Content-Range"), "bytes 4-9/10");

  auto ignored = client->Get("/f", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "0123456789");

  auto refused = client->Get("/f", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);

  ASSERT_EQ(server.RequestCount("/f"), 3);
  EXPECT_EQ(server.Requests()[0].range, "bytes=4-");
}

TEST(HttpsServerTest, StaleIfRangeGetsTheWholeNewFile) {
  HttpsServer server;
  server.ServeFile("/f", "old content");
  std::string old_tag = server.ETag("/f");
  server.SetFileBody("/f", "new content");
  ASSERT_NE(server.ETag("/f"), old_tag);
  auto client = Client(server);
  // Were the range honoured, the answer would be 206 with "content", the bytes from 4 on.
  auto res = client->Get("/f", {{"Range", "bytes=4-"}, {"If-Range", old_tag}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "new content");
}

TEST(HttpsServerTest, CutsTheBodyShortAndAnswersTextsAndRedirects) {
  HttpsServer server;
  server.ServeFile("/cut", std::string(100000, 'x'), {{.cut_after = 1000}});
  server.ServeText("/status", "{}", 500);
  server.Redirect("/moved", server.URL("/status"));
  auto client = Client(server);
  auto cut = client->Get("/cut");
  // Accepts a failed request as well as a short body, since the client may report the cut either
  // way.
  EXPECT_FALSE(cut && cut->body.size() == 100000);
  auto status = client->Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 500);
  auto moved = client->Get("/moved");
  ASSERT_TRUE(moved);
  // The client does not follow redirects by default, so the 302 itself is visible.
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), server.URL("/status"));
}

}  // namespace
}  // namespace qv::testing
