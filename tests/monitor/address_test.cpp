#include "monitor/address.hpp"

#include <gtest/gtest.h>

namespace quill::monitor {
namespace {

TEST(MonitorAddress, OnlyLoopbackFormsAreTaken) {
  struct Case {
    const char* text;
    const char* ip;  // nullptr: refused
    int port;
    const char* why;
  };
  const Case cases[] = {
      {"4040", "127.0.0.1", 4040, nullptr},
      {"0", "127.0.0.1", 0, nullptr},
      {"127.0.0.1:4040", "127.0.0.1", 4040, nullptr},
      {"localhost:65535", "127.0.0.1", 65535, nullptr},
      {"LocalHost:80", "127.0.0.1", 80, nullptr},
      {"[::1]:4040", "::1", 4040, nullptr},
      {"0.0.0.0:4040", nullptr, 0, "isn't a loopback address"},
      {"192.168.1.5:4040", nullptr, 0, "isn't a loopback address"},
      {"127.0.0.2:4040", nullptr, 0, "isn't a loopback address"},
      {"[::]:4040", nullptr, 0, "isn't a loopback address"},
      {"::1:4040", nullptr, 0, "isn't a loopback address"},
      {"example.com:4040", nullptr, 0, "isn't a loopback address"},
      {":4040", nullptr, 0, "isn't a loopback address"},
      {"65536", nullptr, 0, "has no port"},
      {"localhost:", nullptr, 0, "has no port"},
      {"localhost", nullptr, 0, "has no port"},
      {"+80", nullptr, 0, "has no port"},
      {"4040 ", nullptr, 0, "has no port"},
      {"127.0.0.1:-1", nullptr, 0, "has no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseAddress(c.text);
    if (c.ip == nullptr) {
      ASSERT_FALSE(parsed);
      const std::string message = parsed.error().message();
      EXPECT_TRUE(message.starts_with("QIL_TUNNEL_INSPECT=\"" + std::string(c.text) + "\" ")) << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
      EXPECT_NE(message.find("127.0.0.1:PORT"), std::string::npos) << message;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(MonitorAddress, AHostIsOursOnlyWithOurNameAndPort) {
  const Address v4{"127.0.0.1", 4040};
  const Address v6{"::1", 4040};
  struct Case {
    const Address& bound;
    const char* host;
    bool ours;
  };
  const Case cases[] = {
      {v4, "127.0.0.1:4040", true},  {v4, "localhost:4040", true},  {v4, "LOCALHOST:4040", true},
      {v4, "127.0.0.1:4041", false}, {v4, "127.0.0.1", false},      {v4, "[::1]:4040", false},
      {v4, "evil.example:4040", false}, {v4, "localhost.evil:4040", false}, {v4, "", false},
      {v4, "127.0.0.1:4040.evil", false}, {v6, "[::1]:4040", true}, {v6, "localhost:4040", true},
      {v6, "127.0.0.1:4040", false}, {v6, "::1:4040", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isOwnHost(c.host, c.bound), c.ours);
  }
}

}  // namespace
}  // namespace quill::monitor
