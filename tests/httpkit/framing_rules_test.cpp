/*
 * Runs the pure decision functions behind request reading over tables of cases, with no socket or
 * server involved. Header maps built from name and value pairs go in, and the body kind and
 * length, or the choice to keep the connection, come out. Chunk-size lines go in as raw text and
 * come back as an optional number. A new rule is best added as a row, since SCOPED_TRACE names the
 * row that fails.
 */
#include "httpkit/detail/body_framing.h"
#include "httpkit/detail/keep_alive.h"

#include <gtest/gtest.h>

using httpkit::detail::body_kind;

namespace {

  // Uses emplace for every pair, so a name given twice, even in another letter case, is stored
  // twice. The duplicate and conflict rows depend on that.
  httpkit::header_map headers_of(std::initializer_list<std::pair<const char *, const char *>> entries) {
    httpkit::header_map map;
    for (const auto &[name, value] : entries) {
      map.emplace(name, value);
    }
    return map;
  }

}  // namespace

TEST(BodyFraming, HowEachRequestIsRead) {
  struct framing_case {
    const char *name;
    httpkit::header_map headers;
    body_kind kind;
    // Zero for every kind except body_kind::length, malformed included, so a refused request never
    // carries a usable length.
    std::uint64_t length;
  };
  // Lengths are compared as numbers, not text: "5" and "05" agree, while "5" and "6" conflict. The
  // largest accepted value is 2^64 - 1, and one more is malformed rather than wrapped to 0.
  // Transfer-Encoding is stricter: a single header holding exactly "chunked" in lower case, with
  // no Content-Length beside it.
  const framing_case cases[] = {
    {"no body headers", headers_of({{"Host", "a"}}), body_kind::none, 0},
    {"length", headers_of({{"Content-Length", "5"}}), body_kind::length, 5},
    {"length zero", headers_of({{"content-length", "0"}}), body_kind::length, 0},
    {"digits then letters", headers_of({{"Content-Length", "12abc"}}), body_kind::length, 12},
    {"leading blank", headers_of({{"Content-Length", " 7"}}), body_kind::length, 7},
    {"equal duplicates", headers_of({{"Content-Length", "5"}, {"Content-Length", "05"}}), body_kind::length, 5},
    {"largest 64-bit value", headers_of({{"Content-Length", "18446744073709551615"}}), body_kind::length, 18446744073709551615ull},
    {"chunked", headers_of({{"Transfer-Encoding", "chunked"}}), body_kind::chunked, 0},
    // Framing that a peer could read differently is refused outright.
    {"letters only", headers_of({{"Content-Length", "abc"}}), body_kind::malformed, 0},
    {"empty length", headers_of({{"Content-Length", ""}}), body_kind::malformed, 0},
    {"beyond 64 bits", headers_of({{"Content-Length", "18446744073709551616"}}), body_kind::malformed, 0},
    {"conflicting lengths", headers_of({{"Content-Length", "5"}, {"content-length", "6"}}), body_kind::malformed, 0},
    {"length and chunked", headers_of({{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}), body_kind::malformed, 0},
    {"other coding", headers_of({{"Transfer-Encoding", "gzip"}}), body_kind::malformed, 0},
    {"coding list", headers_of({{"Transfer-Encoding", "gzip, chunked"}}), body_kind::malformed, 0},
    {"other letter case", headers_of({{"Transfer-Encoding", "Chunked"}}), body_kind::malformed, 0},
    {"two coding headers", headers_of({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), body_kind::malformed, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = httpkit::detail::classify_body_framing(c.headers);
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.length, c.length);
  }
}

TEST(BodyFraming, ChunkSizeLines) {
  // Sizes are hexadecimal: "1a" is 1 * 16 + 10 = 26, and a "0x" prefix is accepted. Sixteen f
  // digits give 2^64 - 1, and a seventeenth digit overflows to nullopt. Reading stops at the
  // semicolon of an extension, but at least one digit must come before it.
  const std::pair<const char *, std::optional<std::uint64_t>> cases[] = {
    {"4\r\n", 4},
    {"1a\r\n", 26},
    {"A;name=value\r\n", 10},
    {"0\r\n", 0},
    {"0x10\r\n", 16},
    {"ffffffffffffffff\r\n", 0xffffffffffffffffull},
    {"10000000000000000\r\n", std::nullopt},
    {"\r\n", std::nullopt},
    {"zz\r\n", std::nullopt},
    {";ext\r\n", std::nullopt},
  };
  for (const auto &[line, size] : cases) {
    SCOPED_TRACE(line);
    // Compares optionals, so a bad line (nullopt) can't pass for size 0, which marks the end of a
    // chunked body.
    EXPECT_EQ(httpkit::detail::parse_chunk_size(line), size);
  }
}

TEST(KeepAlive, DecisionRules) {
  struct keep_case {
    const char *name;
    bool close_flag;
    httpkit::header_map headers;
    const char *version;
    bool keep;
  };
  // The rows follow the order of decision: the reply's flag first, then a Connection value that is
  // exactly keep-alive or close in any letter case, and last the version. Versions compare as text
  // against "1.1", so "1.10" is above it because it is longer, while "0.9" and the empty string
  // are below.
  const keep_case cases[] = {
    {"1.1 default", false, {}, "1.1", true},
    {"1.0 default", false, {}, "1.0", false},
    {"1.0 keep-alive", false, headers_of({{"Connection", "keep-alive"}}), "1.0", true},
    {"1.0 Keep-Alive capitals", false, headers_of({{"connection", "Keep-Alive"}}), "1.0", true},
    {"1.1 CLOSE capitals", false, headers_of({{"Connection", "CLOSE"}}), "1.1", false},
    {"token list decided by version 1.1", false, headers_of({{"Connection", "keep-alive, Upgrade"}}), "1.1", true},
    {"token list decided by version 1.0", false, headers_of({{"Connection", "keep-alive, Upgrade"}}), "1.0", false},
    {"reply flag wins", true, headers_of({{"Connection", "keep-alive"}}), "1.1", false},
    {"proxy header ignored", false, headers_of({{"Proxy-Connection", "keep-alive"}}), "1.0", false},
    {"1.10 compares as text", false, {}, "1.10", true},
    {"2.0", false, {}, "2.0", true},
    {"0.9", false, {}, "0.9", false},
    {"no version", false, {}, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpkit::detail::keep_connection_alive(c.close_flag, c.headers, c.version), c.keep);
  }
}
