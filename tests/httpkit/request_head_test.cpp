/*
 * Feeds raw text to the parsers for request heads and query strings and pins down their exact
 * results, odd inputs included. Most tests go through parse, which wraps parse_request_head and
 * also keeps what the stream holds afterwards, since the body is read from that same stream. The
 * header map tests cover the case folding, hashing and newest-first order that header lookups rest
 * on. Several rows record lenient behaviour that callers can see, so changing one changes which
 * requests are accepted.
 */
#include "httpkit/request_head.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

  struct parsed_head {
    bool ok;
    std::string method, path, query, version;
    httpkit::header_map headers;
    std::string rest;  // what the stream still holds after the parse
  };

  parsed_head parse(const std::string &text) {
    std::istringstream stream(text);
    parsed_head out;
    out.ok = httpkit::parse_request_head(stream, out.method, out.path, out.query, out.version, out.headers);
    // Read only after the parse, so it shows exactly where the parser stopped.
    out.rest.assign(std::istreambuf_iterator<char>(stream), {});
    return out;
  }

  struct request_line_case {
    const char *line;
    bool ok;
    // The defaults let a refused request line be written as text and false alone. The fields are
    // compared only when ok is true.
    const char *method = "", *path = "", *query = "", *version = "";
  };

}  // namespace

TEST(RequestHead, RequestLines) {
  // The target is split at its first question mark, so "/a?b?c" gives the query "b?c", and an
  // empty query looks the same as none. The protocol name must be exactly "HTTP" in capitals.
  const request_line_case cases[] = {
    {"GET /x HTTP/1.1\r\n\r\n", true, "GET", "/x", "", "1.1"},
    {"GET /a?b=1 HTTP/1.1\r\n\r\n", true, "GET", "/a", "b=1", "1.1"},
    {"GET /x? HTTP/1.1\r\n\r\n", true, "GET", "/x", "", "1.1"},
    {"GET /a?b?c HTTP/1.1\r\n\r\n", true, "GET", "/a", "b?c", "1.1"},
    {"BREW /pot HTTP/1.0\r\n\r\n", true, "BREW", "/pot", "", "1.0"},  // the method is not checked
    {"GET /x HTTP/1.1\n\n", true, "GET", "/x", "", "1."},  // the last byte is taken for the CR
    {"GET  /x HTTP/1.1\r\n\r\n", false},  // empty target, then "/x HTTP" is no protocol name
    {"GET /x http/1.1\r\n\r\n", false},
    {"GET /x HTTPS/1.1\r\n\r\n", false},
    {"GET /x\r\n\r\n", false},
    {"GET\r\n\r\n", false},
    {"GET /x HTTP\r\n\r\n", false},
    {"\r\n", false},
    {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    auto head = parse(c.line);
    ASSERT_EQ(head.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.path, c.path);
      EXPECT_EQ(head.query, c.query);
      EXPECT_EQ(head.version, c.version);
    }
  }
}

TEST(RequestHead, HeaderLinesKeepTheirBytesApartFromLeadingSpaces) {
  auto head = parse("GET / HTTP/1.1\r\n"
                    "A:1\r\n"
                    "B:    2\r\n"
                    "C: trailing  \r\n"
                    "Empty:\r\n"
                    "Spaces:   \r\n"
                    "Name :x\r\n"
                    " Folded: y\r\n"
                    "\r\n"
                    "body");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.headers.find("a")->second, "1");
  EXPECT_EQ(head.headers.find("B")->second, "2");
  EXPECT_EQ(head.headers.find("c")->second, "trailing  ");
  EXPECT_EQ(head.headers.find("empty")->second, "");
  EXPECT_EQ(head.headers.find("spaces")->second, "");
  // The blank before the colon stays part of the name, so a lookup of "Name" finds nothing. In the
  // same way a line with a leading space is a header of its own, not a continuation of the line
  // above.
  EXPECT_EQ(head.headers.find("Name ")->second, "x");
  EXPECT_EQ(head.headers.count("Name"), 0u);
  EXPECT_EQ(head.headers.find(" Folded")->second, "y");
  EXPECT_EQ(head.rest, "body");
}

TEST(RequestHead, ALineWithoutColonEndsTheHeaderLines) {
  auto head = parse("GET / HTTP/1.1\r\nA: 1\r\nno colon here\r\nB: 2\r\n\r\n");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.headers.size(), 1u);
  // The line without a colon has itself been consumed. What follows it is left in the stream,
  // where it would be read as body.
  EXPECT_EQ(head.rest, "B: 2\r\n\r\n");
}

TEST(RequestHead, AColonEndingALineWithoutCarriageReturnAddsNothing) {
  auto head = parse("GET / HTTP/1.1\r\nBare:\nKept: v\r\n\r\n");
  ASSERT_TRUE(head.ok);
  // Only this header is lost: parsing goes on with the next line.
  EXPECT_EQ(head.headers.count("Bare"), 0u);
  EXPECT_EQ(head.headers.find("kept")->second, "v");
}

TEST(RequestHead, ARepeatedHeaderYieldsTheValueReceivedLast) {
  auto head = parse("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.headers.find("CONTENT-LENGTH")->second, "2");
  auto range = head.headers.equal_range("Content-Length");
  std::vector<std::string> newest_first;
  // Both values stay in the map, newest first. find returns the last one received, while
  // equal_range still shows that there were two.
  for (auto it = range.first; it != range.second; ++it) {
    newest_first.push_back(it->second);
  }
  EXPECT_EQ(newest_first, (std::vector<std::string> {"2", "1"}));
}

TEST(HeaderMap, NamesFoldOnlyAsciiLetters) {
  EXPECT_TRUE(httpkit::equal_ignore_case("Content-Type", "cONTENT-tYPE"));
  EXPECT_FALSE(httpkit::equal_ignore_case("a", "ab"));
  // The differing bytes 0xA9 and 0x89 are 0x20 apart, as are "[" and "{" below. Folding by
  // flipping that bit alone, without a check for letters, would wrongly make them equal.
  EXPECT_FALSE(httpkit::equal_ignore_case("\xC3\xA9", "\xC3\x89"));  // é and É stay different
  EXPECT_FALSE(httpkit::equal_ignore_case("[", "{"));
  EXPECT_EQ(httpkit::hash_ignore_case("Keep-Alive"), httpkit::hash_ignore_case("keep-ALIVE"));
  EXPECT_EQ(httpkit::hash_ignore_case(""), 0u);
  // h = 0 ^ ((0 << 6) + 'a' + 0x9e3779b9 + (0 >> 2)); bytes above 0x7F widen with their sign.
  EXPECT_EQ(httpkit::hash_ignore_case("A"), 0x61u + 0x9e3779b9u);
  // As a signed char 0xFF is -1, which widens to 2^64 - 1. Adding the constant wraps around to
  // 0x9e3779b8.
  EXPECT_EQ(httpkit::hash_ignore_case("\xFF"), 0xFFFFFFFFFFFFFFFFull + 0x9e3779b9u);

  httpkit::header_map map;
  // Filler entries, so that the newest-first order is also checked in a map that has had to grow.
  for (int i = 0; i < 40; ++i) {
    map.emplace("X-" + std::to_string(i), "filler");
  }
  map.emplace("Host", "first");
  map.emplace("HOST", "second");
  EXPECT_EQ(map.find("host")->second, "second");
}

TEST(QueryString, PairsAndDecoding) {
  auto arguments = httpkit::parse_query_string("a=1&b=&c&=d&&e=x=y&");
  // The four are a, b, c and e. "=d" has no name and is dropped, as are the empty pieces between
  // "&&" and after the last "&". Only the first "=" separates, so e keeps "x=y".
  EXPECT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments.find("a")->second, "1");
  EXPECT_EQ(arguments.find("b")->second, "");
  EXPECT_EQ(arguments.find("c")->second, "");
  EXPECT_EQ(arguments.find("e")->second, "x=y");
  EXPECT_EQ(arguments.count(""), 0u);

  auto raw_names = httpkit::parse_query_string("a%20b=1&v=a%20b+c&v=last");
  // Names are stored as received and only values are decoded, so a lookup must use the encoded
  // name.
  EXPECT_EQ(raw_names.find("a%20b")->second, "1");
  EXPECT_EQ(raw_names.find("v")->second, "last");
  EXPECT_TRUE(httpkit::parse_query_string("").empty());
}

TEST(QueryString, ValueDecoding) {
  // An escape needs two characters after the percent sign, otherwise it is copied as it stands.
  // With two present, they are read as a signed hexadecimal number: "-1" becomes the byte 0xFF,
  // and "zz", with no digit at all, becomes a zero byte. That byte needs the string(1, '\0') form,
  // as a plain literal would end before it.
  const std::pair<std::string, std::string> cases[] = {
    {"a%20b+c", "a b c"},
    {"%C3%A9", "\xC3\xA9"},
    {"%zz", std::string(1, '\0')},
    {"%-1", "\xFF"},
    {"%4", "%4"},
    {"50%", "50%"},
    {"%2", "%2"},
    {"%41%42", "AB"},
    {"%4g", "\x04"},  // reading stops at the first byte that is not a hex digit
    {"", ""},
  };
  for (const auto &[raw, decoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(httpkit::decode_query_value(raw), decoded);
  }
}
