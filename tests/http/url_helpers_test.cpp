/*
 * Checks that escaping leaves unreserved characters alone and encodes raw bytes, and that a URL's
 * host comes without user info or port but keeps IPv6 brackets. Text without a scheme gives an
 * empty host.
 */
#include "http/url_helpers.h"

#include <gtest/gtest.h>

TEST(UrlHelpers, EscapeComponent) {
  EXPECT_EQ(http::escape_url_component("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(http::escape_url_component(""), "");
  EXPECT_EQ(http::escape_url_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(http::escape_url_component(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(UrlHelpers, Host) {
  const std::pair<const char *, const char *> cases[] = {
    {"https://images.example.com:8443/covers/a.png?x=1", "images.example.com"},
    {"http://[::1]:8080/x", "[::1]"},
    {"http://user:pw@host.example/", "host.example"},
    {"images.example.com/covers/a.png", ""},
    {"", ""},
    {"not a url", ""},
  };
  for (const auto &[url, host] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(http::url_host(url), host);
  }
}
