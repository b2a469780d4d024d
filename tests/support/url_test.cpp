#include "support/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrivale {
namespace {

struct LocalCase {
  std::string url;
  bool ok;
};

TEST(ValidLocalURL, DecidesOnSchemeAndExactHost) {
  const LocalCase cases[] = {
      {"http://127.0.0.1:4280", true},
      {"http://127.0.0.1:4280/", true},
      {"HTTP://127.0.0.1:4280/", true},
      {"HtTp://127.0.0.1:4280/", true},
      {"http://127.0.0.1", true},  // no port
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:99999999/", true},          // any digits
      {"http://user:secret@127.0.0.1:4280/", true},  // user information does not matter
      {"http://127.0.0.1:4280/a/b?q=1&r=%20#frag", true},
      {"http://127.0.0.1?x=1", true},
      {"http://127.0.0.1#@attacker.example", true},  // the "@" is in the fragment
      {"https://127.0.0.1:4280/", false},
      {"ftp://127.0.0.1/", false},
      {"http://localhost:4280/", false},
      {"http://LOCALHOST/", false},
      {"http://[::1]:4280/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[127.0.0.1]/", false},
      {"http://127.0.0.1@attacker.example/", false},  // the address is only user information
      {"http://127.0.0.1:4280@attacker.example/", false},
      {"http://attacker.example#@127.0.0.1/", false},
      {"http://attacker.example?@127.0.0.1/", false},
      {"http://attacker.example/@127.0.0.1/", false},
      {"http://127.0.0.1\\@attacker.example/", false},
      {"http://127.0.0.1.attacker.example/", false},
      {"http://127.0.0.1./", false},  // trailing dot
      {"http://127.1/", false},       // shortened forms
      {"http://127.0.1/", false},
      {"http://2130706433/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://127.000.000.001/", false},
      {"http://127.0.0.1%2e/", false},
      {"http://127.0.0.1:42a0/", false},  // port with letters
      {"http://127.0.0.1:0x10/", false},
      {"http://127.0.0.1:-4280/", false},  // negative port
      {"http://127.0.0.1:+4280/", false},
      {"http://127.0.0.1 /", false},
      {"http://127.0.0.1:4280/\n", false},  // control characters anywhere
      {"http://127.0.0.1\t:4280/", false},
      {"http://127.0.0.1/a\x7f", false},
      {"\x01http://127.0.0.1/", false},
      {std::string("http://127.0.0.1/\0", 18), false},
      {"http:127.0.0.1", false},  // no authority
      {"http:/127.0.0.1/", false},
      {"//127.0.0.1:4280/", false},  // no scheme
      {"127.0.0.1:4280", false},
      {"http:///127.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLocalURL(c.url), c.ok) << c.url;
}

TEST(ParseURL, SplitsAuthority) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://updates.example/feed.json", "https", "", "updates.example", ""},
      {"HTTPS://Updates.Example:8443/a?b#c", "https", "", "Updates.Example", "8443"},
      {"https://user:pw@[2001:db8::1]:443/x", "https", "user:pw", "2001:db8::1", "443"},
      {"https://a@b@host.example:1/", "https", "a@b", "host.example", "1"},
      {"https://host.example:/", "https", "", "host.example", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_TRUE(u->hasAuthority) << c.url;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }

  for (const char* bad : {"https://[::1/", "https://[zz::1]/", "https://host:8443x/", "https://ho st/",
                          "https://host/\r", "https://us er@host/", "https://host%2/"})
    EXPECT_FALSE(parseURL(bad)) << bad;

  auto noAuthority = parseURL("mailto:someone@example.com");
  ASSERT_TRUE(noAuthority);
  EXPECT_FALSE(noAuthority->hasAuthority);
  EXPECT_EQ(noAuthority->scheme, "mailto");
}

}  // namespace
}  // namespace kestrivale
