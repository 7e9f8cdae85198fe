/*
 * Runs ParseServerAddress over two tables: accepted URLs with the dial target, TLS flag and key
 * rule expected of each, and URLs that must be refused.
 */
#include "grpc/address.h"

#include <gtest/gtest.h>

namespace qv::grpc {
namespace {

TEST(ServerAddressTest, DialTargetTlsAndKeyRule) {
  struct Case {
    const char* url;
    const char* address;
    bool tls;
    bool key_may_travel;
  };
  const Case cases[] = {
      {"https://rec.example.com", "rec.example.com:443", true, true},
      {"http://rec.example.com", "rec.example.com:80", false, false},
      {"https://rec.example.com:8443/api/v1?x=1", "rec.example.com:8443", true, true},
      {"HTTPS://Rec.Example.com", "Rec.Example.com:443", true, true},
      {"grpc://rec.example.com", "rec.example.com:80", false, false},
      {"http://[::1]:50051", "[::1]:50051", false, true},
      {"https://[2001:db8::1]", "[2001:db8::1]:443", true, true},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", false, true},
      {"http://127.8.9.10:9000", "127.8.9.10:9000", false, true},
      {"http://LocalHost:7", "LocalHost:7", false, true},
      {"http://10.0.0.1:7", "10.0.0.1:7", false, false},
      {"http://[::ffff:127.0.0.1]:7", "[::ffff:127.0.0.1]:7", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseServerAddress(c.url);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->Address(), c.address);
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->KeyMayTravel(), c.key_may_travel);
  }
}

TEST(ServerAddressTest, UnparsableUrls) {
  // Port 70000 is past the 16-bit limit of 65535, and a bare localhost:50051 without :// is
  // refused as well.
  for (const char* url : {"", "://nohost", "http://host:notaport", "http://[::1", "http://host:70000", "localhost:50051"}) {
    SCOPED_TRACE(url);
    auto parsed = ParseServerAddress(url);
    // Ends the test here if parsing succeeded, because error() below needs a failed result.
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Message().find("parse"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::grpc
