// The gateway's command line: flag syntax, the bridge and origin checks,
// and record framing with its limits.
#include "common/byte_stream.h"
#include "main/flags.h"
#include "main/origin.h"
#include "protocol/hosting_status.h"
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  quillmere::flag_set sample_flags() {
    quillmere::flag_set flags("quillmere-browser");
    flags.add_text("listen", ":8443", "TCP HTTPS and UDP HTTP/3 listen address");
    flags.add_text("origin", "", "Exact public HTTPS origin, including non-default port");
    flags.add_switch("auto-https", false, "Automatically obtain and renew trusted HTTPS (Linux package)");
    return flags;
  }

}  // namespace

TEST(Flags, SyntaxTable) {
  using result = quillmere::flag_set::result;
  struct flag_case {
    std::vector<std::string> arguments;
    result expected;
    std::string listen;
    bool automatic;
    std::string message;
    std::vector<std::string> rest;
  };
  const std::vector<flag_case> cases {
    {{}, result::parsed, ":8443", false, "", {}},
    {{"-listen=:9000"}, result::parsed, ":9000", false, "", {}},
    {{"--listen", "127.0.0.1:1"}, result::parsed, "127.0.0.1:1", false, "", {}},
    {{"--auto-https"}, result::parsed, ":8443", true, "", {}},
    {{"-auto-https=false"}, result::parsed, ":8443", false, "", {}},
    {{"-auto-https=T"}, result::parsed, ":8443", true, "", {}},
    {{"-auto-https", "--listen=:1"}, result::parsed, ":1", true, "", {}},
    // A switch never takes the next argument as its value.
    {{"-auto-https", "false", "-listen=:1"}, result::parsed, ":8443", true, "", {"false", "-listen=:1"}},
    {{"stray", "-listen=:1"}, result::parsed, ":8443", false, "", {"stray", "-listen=:1"}},
    {{"--", "-listen=:1"}, result::parsed, ":8443", false, "", {"-listen=:1"}},
    {{"-bogus"}, result::failed, "", false, "flag provided but not defined: -bogus", {}},
    {{"-auto-https=maybe"}, result::failed, "", false, "invalid boolean value \"maybe\" for -auto-https: parse error", {}},
    {{"-listen"}, result::failed, "", false, "flag needs an argument: -listen", {}},
    {{"---listen=:1"}, result::failed, "", false, "bad flag syntax: ---listen=:1", {}},
    {{"-h"}, result::help_requested, "", false, "", {}},
    {{"--help"}, result::help_requested, "", false, "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.front());
    auto flags = sample_flags();
    std::string message;
    ASSERT_EQ(flags.parse(c.arguments, message), c.expected);
    if (c.expected == result::parsed) {
      EXPECT_EQ(flags.text("listen"), c.listen);
      EXPECT_EQ(flags.on("auto-https"), c.automatic);
      EXPECT_EQ(flags.rest(), c.rest);
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(Flags, UsageListsEveryFlagWithDefaultAndHelp) {
  EXPECT_EQ(sample_flags().usage(),
            "Usage of quillmere-browser:\n"
            "  -auto-https\n    \tAutomatically obtain and renew trusted HTTPS (Linux package)\n"
            "  -listen string\n    \tTCP HTTPS and UDP HTTP/3 listen address (default \":8443\")\n"
            "  -origin string\n    \tExact public HTTPS origin, including non-default port\n");
}

TEST(StartupChecks, BridgeMustBeALoopbackLiteral) {
  for (auto [bridge, valid] : std::vector<std::pair<std::string, bool>> {
         {"127.0.0.1:4000", true},
         {"127.9.9.9:4000", true},
         {"[::1]:4000", true},
         {"[::ffff:127.0.0.1]:4000", true},
         {"localhost:4000", false},
         {"10.0.0.1:4000", false},
         {"127.0.0.1", false},
         {"::1:4000", false},
         {"", false},
       }) {
    EXPECT_EQ(quillmere::valid_bridge_address(bridge), valid) << bridge;
  }
}

TEST(StartupChecks, OriginMustBeExact) {
  for (auto [origin, host] : std::vector<std::pair<std::string, std::string>> {
         {"https://127.0.0.1:8443", "127.0.0.1"},
         {"https://host.example", "host.example"},
         {"https://[2001:db8::1]:8443", "2001:db8::1"},
         {"https://127.0.0.1:8443/", ""},
         {"https://127.0.0.1/path", ""},
         {"https://127.0.0.1?q=1", ""},
         {"https://127.0.0.1#part", ""},
         {"https://user@127.0.0.1", ""},
         {"http://127.0.0.1", ""},
         {"https://", ""},
         {"https://:8443", ""},
         {"https://127.0.0.1:x", ""},
       }) {
    auto parsed = quillmere::exact_origin_host(origin);
    EXPECT_EQ(parsed.value_or(""), host) << origin;
  }
}

namespace {

  // Bytes in, bytes out, and the number of reads it saw.
  class memory_stream: public quillmere::byte_reader, public quillmere::byte_writer {
  public:
    explicit memory_stream(std::string input = {}): input_(std::move(input)) {}
    quillmere::outcome<std::size_t> read_some(std::uint8_t *into, std::size_t size) override {
      auto take = std::min(size, input_.size() - at_);
      std::memcpy(into, input_.data() + at_, take);
      at_ += take;
      return take;
    }
    quillmere::outcome<std::size_t> write_some(const std::uint8_t *from, std::size_t size) override {
      if (stall_) {
        return std::size_t {0};
      }
      output.append(reinterpret_cast<const char *>(from), size);
      return size;
    }
    std::size_t consumed() const { return at_; }
    std::string output;
    bool stall_ = false;

  private:
    std::string input_;
    std::size_t at_ = 0;
  };

  std::string framed(std::uint32_t length, const std::string &payload) {
    std::string header {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length)};
    return header + payload;
  }

}  // namespace

TEST(Records, ReadLimitsAndEnds) {
  memory_stream exact(framed(5, "hello"));
  EXPECT_EQ(*quillmere::readRecord(exact, 5), "hello");

  memory_stream over(framed(6, "hello!"));
  auto refused = quillmere::readRecord(over, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().text(), "invalid bridge record size");
  EXPECT_EQ(over.consumed(), 4u) << "no payload byte is read past a refused length";

  memory_stream empty_record(framed(0, ""));
  EXPECT_EQ(quillmere::readRecord(empty_record, 5).failure().text(), "invalid bridge record size");

  memory_stream nothing;
  EXPECT_EQ(quillmere::readRecord(nothing, 5).failure().text(), "EOF");
  memory_stream cut_header(std::string("\0\0", 2));
  EXPECT_EQ(quillmere::readRecord(cut_header, 5).failure().text(), "unexpected EOF");
  memory_stream cut_payload(framed(5, "he"));
  EXPECT_EQ(quillmere::readRecord(cut_payload, 5).failure().text(), "unexpected EOF");
}

TEST(Records, WriteLimits) {
  memory_stream sink;
  EXPECT_EQ(quillmere::writeRecordLimit(sink, "", 10).text(), "invalid command size");
  EXPECT_EQ(quillmere::writeRecordLimit(sink, "12345678901", 10).text(), "invalid command size");
  EXPECT_TRUE(sink.output.empty());
  EXPECT_FALSE(quillmere::writeRecordLimit(sink, R"({"op":"health"})", 8192));
  EXPECT_EQ(sink.output, framed(15, R"({"op":"health"})"));
  memory_stream stalled;
  stalled.stall_ = true;
  EXPECT_EQ(quillmere::writeRecordLimit(stalled, "x", 10).text(), "short write");
}

TEST(Records, HostingStatusLeavesOutEmptyKeys) {
  EXPECT_EQ((quillmere::hostingStatus {"error", "", "Bad port.", "", ""}.json()), R"({"state":"error","message":"Bad port."})");
  EXPECT_EQ((quillmere::hostingStatus {"ready", "https://1.2.3.4:8443", "", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}.json()),
            R"({"state":"ready","origin":"https://1.2.3.4:8443","message":"","expires_at":"2026-01-01T00:00:00Z","retry_at":"2026-01-02T00:00:00Z"})");
}
