// Reading the sound server through pactl's outputs: one table of canned
// outputs for the snapshot, and the load and unload command lines.
#include "voice/audio_backend.h"

#include <gtest/gtest.h>

#include <map>

using sonobus::audio::PactlBackend;
using sonobus::audio::ServerSnapshot;

namespace {

  const std::string info = R"({"server_string":"unix:/run/pulse/native","cookie":"6e97:170e"})";
  const std::string sinks = R"([{"name":"speakers","owner_module":3}])";
  const std::string sources = R"([{"name":"speakers.monitor"}])";
  // Fields are separated by tabs: index, module name, arguments. Index 3 is the owner_module of
  // the sink above, so the default answers agree with each other.
  const std::string modules = "3\tmodule-null-sink\tsink_name=speakers\t\n";

  // Canned answers per command; the second "info" answers from `info_after`.
  struct canned_server {
    // The leading :: is needed: inside the struct the plain name means the member, which would
    // then be initialised from itself.
    std::string info = ::info;
    std::optional<std::string> info_after;
    std::string sinks = ::sinks;
    std::string sources = ::sources;
    std::string modules = ::modules;
  };

  // Runs one snapshot against canned text instead of a real pactl. The runner picks its answer by
  // the last argument, and anything other than info, sinks or sources gets the module list.
  // Capturing by reference is fine because the backend does not outlive this call.
  std::optional<ServerSnapshot> snapshot_of(const canned_server &server) {
    int info_calls = 0;
    PactlBackend backend {[&](const std::vector<std::string> &args) -> std::optional<std::string> {
      const auto command = args.back();
      if (command == "info") {
        // The counter rises on each info call. With info_after set, the first call answers info
        // and the second info_after, which is how a server restarting in the middle of a reading
        // is played.
        return ++info_calls == 2 && server.info_after ? *server.info_after : server.info;
      }
      if (command == "sinks") {
        return server.sinks;
      }
      if (command == "sources") {
        return server.sources;
      }
      return server.modules;
    }};
    return backend.snapshot();
  }

  // Like the two helpers below, replaces one command's output and leaves the rest valid, so a
  // missing snapshot can only come from the text under test.
  canned_server with_sinks(std::string sinks_json) {
    canned_server server;
    server.sinks = std::move(sinks_json);
    return server;
  }

  canned_server with_modules(std::string modules_text) {
    canned_server server;
    server.modules = std::move(modules_text);
    return server;
  }

  canned_server with_info(std::string info_json, std::optional<std::string> after = std::nullopt) {
    canned_server server;
    server.info = std::move(info_json);
    server.info_after = std::move(after);
    return server;
  }

  // Gives the arguments of the first module with that name. A module that is not there yields a
  // marker entry, which matches no expected map and names what was missing, where an empty map
  // could pass for a module without arguments.
  std::map<std::string, std::string> arguments_of(const ServerSnapshot &snapshot, const std::string &module) {
    for (const auto &info : snapshot.modules) {
      if (info.name == module) {
        return info.arguments;
      }
    }
    return {{"missing", module}};
  }

  struct snapshot_case {
    const char *name;
    canned_server server;
    // Checks a snapshot; absent: there must be none.
    std::function<void(const ServerSnapshot &)> check;
  };

  // Cases show by name in test listings.
  void PrintTo(const snapshot_case &c, std::ostream *out) {
    *out << c.name;
  }

  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Its cases copy the strings at the top of the file, which must exist by
  // then.
  const std::vector<snapshot_case> &snapshot_cases() {
    static const std::vector<snapshot_case> cases {
      {"plain_server", {}, [](const ServerSnapshot &s) {
         // The identity is the cookie as JSON text, quotes included, followed by the server
         // string. A numeric cookie has no quotes, and a missing server string adds nothing, hence
         // plain 42 in the next case.
         EXPECT_EQ(s.server_identity, "\"6e97:170e\"unix:/run/pulse/native");
         ASSERT_EQ(s.sinks.size(), 1u);
         EXPECT_EQ(s.sinks[0].name, "speakers");
         EXPECT_EQ(s.sinks[0].owner_module, 3);
         EXPECT_EQ(s.sources, std::vector<std::string> {"speakers.monitor"});
         ASSERT_EQ(s.modules.size(), 1u);
         EXPECT_EQ(s.modules[0].index, 3);
         EXPECT_EQ(s.modules[0].arguments, (std::map<std::string, std::string> {{"sink_name", "speakers"}}));
       }},
      {"numeric_cookie_without_server_string", with_info(R"({"cookie":42})"),
       [](const ServerSnapshot &s) { EXPECT_EQ(s.server_identity, "42"); }},
      {"missing_cookie", with_info(R"({"server_string":"x"})"), nullptr},
      {"null_cookie", with_info(R"({"cookie":null})"), nullptr},
      {"info_not_json", with_info("Server String: x"), nullptr},
      {"server_restarted_while_reading", with_info(info, R"({"server_string":"unix:/run/pulse/native","cookie":"1:2"})"),
       nullptr},
      {"owner_module_as_text", with_sinks(R"([{"name":"a","owner_module":"17"}])"),
       [](const ServerSnapshot &s) { EXPECT_EQ(s.sinks.at(0).owner_module, 17); }},
      {"owner_module_out_of_range_or_null",
       with_sinks(R"([{"name":"a","owner_module":4294967296},{"name":"b","owner_module":-3},)"
                  R"({"name":"c","owner_module":null},{"name":"d"}])"),
       [](const ServerSnapshot &s) {
         ASSERT_EQ(s.sinks.size(), 4u);
         // 4294967296 is 2^32 and would become 0 if cut to 32 bits. It, the negative number, null
         // and the absent field all end as -1, while text that is no number, or too large a one,
         // costs the whole snapshot.
         for (const auto &sink : s.sinks) {
           EXPECT_EQ(sink.owner_module, -1) << sink.name;
         }
       }},
      {"owner_module_text_without_digits", with_sinks(R"([{"name":"a","owner_module":"none"}])"), nullptr},
      {"owner_module_text_overflowing", with_sinks(R"([{"name":"a","owner_module":"99999999999999999999"}])"), nullptr},
      {"sink_without_name", with_sinks(R"([{"owner_module":1}])"), nullptr},
      {"sinks_not_a_list", with_sinks(R"({"name":"a"})"), nullptr},
      {"quoted_arguments",
       with_modules("5\tmodule-loopback\ta='b c' d=e k=x'y z' q=\"p 'q'\" e=\\\" bare eq==x\t\n"),
       [](const ServerSnapshot &s) {
         // Quoted and plain parts join, so k=x'y z' gives "xy z", and single quotes inside double
         // quotes are kept. The backslash makes the next quote an ordinary character. A word
         // without "=" is dropped, and eq==x splits at its first "=", leaving "=x".
         EXPECT_EQ(arguments_of(s, "module-loopback"),
                   (std::map<std::string, std::string> {
                     {"a", "b c"}, {"d", "e"}, {"k", "xy z"}, {"q", "p 'q'"}, {"e", "\""}, {"eq", "=x"}}));
       }},
      {"open_quote", with_modules("5\tmodule-loopback\tsink='never closed\n"), nullptr},
      {"lone_backslash", with_modules("5\tmodule-null-sink\tsink_name=x\\"), nullptr},
      {"repeated_key", with_modules("5\tmodule-null-sink\tsink_name=x sink_name=y\n"), nullptr},
      {"other_modules_are_not_parsed",
       with_modules("1\tmodule-remap-sink\tsink_name='broken\n2\tmodule-native-protocol-unix\t\t\nnot a line\n"
                    "3\tmodule-null-sink\tsink_name=speakers\n"),
       [](const ServerSnapshot &s) {
         // The open quote in the remap module, the protocol module and the line that is no module
         // at all are passed over without failing the snapshot.
         ASSERT_EQ(s.modules.size(), 1u);
         EXPECT_EQ(s.modules[0].index, 3);
       }},
    };
    return cases;
  }

  class snapshot_parsing: public testing::TestWithParam<snapshot_case> {};

}  // namespace

TEST_P(snapshot_parsing, CannedOutputs) {
  const auto snapshot = snapshot_of(GetParam().server);
  // A case without a check expects no snapshot. Returning here also matters because calling an
  // empty std::function throws.
  if (!GetParam().check) {
    EXPECT_FALSE(snapshot.has_value());
    return;
  }
  ASSERT_TRUE(snapshot.has_value());
  GetParam().check(*snapshot);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(pactl, snapshot_parsing, testing::ValuesIn(snapshot_cases()),
                         [](const auto &info) { return std::string {info.param.name}; });

TEST(pactl_backend, AnyFailedCommandMeansNoSnapshot) {
  // One command fails in each round while the other three answer properly, so each failure is
  // enough on its own.
  for (const std::string failing : {"info", "sinks", "sources", "modules"}) {
    PactlBackend backend {[&](const std::vector<std::string> &args) -> std::optional<std::string> {
      if (args.back() == failing) {
        return std::nullopt;
      }
      return args.back() == "info" ? info : args.back() == "sinks" ? sinks : args.back() == "sources" ? sources : modules;
    }};
    EXPECT_FALSE(backend.snapshot().has_value()) << failing;
  }
}

TEST(pactl_backend, LoadReadsOneIndexAndUnloadPassesTheIndex) {
  struct load_case {
    std::optional<std::string> output;
    std::optional<std::int32_t> index;
  };
  // Blanks around the number are allowed, but the rest must be digits only, without a sign.
  // 2147483648 is one more than a 32-bit signed index can hold, so it gives no index. The last row
  // is a command that failed.
  const load_case cases[] {
    {"12", 12}, {"  7\n", 7}, {"0", 0}, {"", std::nullopt}, {"word", std::nullopt}, {"-1", std::nullopt},
    {"+3", std::nullopt}, {"1 2", std::nullopt}, {"2147483648", std::nullopt}, {"12abc", std::nullopt},
    {std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    std::vector<std::string> seen;
    PactlBackend backend {[&](const std::vector<std::string> &args) {
      seen = args;
      return c.output;
    }};
    EXPECT_EQ(backend.load_module({"module-null-sink", "sink_name=a b"}), c.index) << c.output.value_or("(failed)");
    // The argument with a space arrives as one element and unquoted, right after the subcommand.
    EXPECT_EQ(seen, (std::vector<std::string> {"load-module", "module-null-sink", "sink_name=a b"}));
  }

  std::vector<std::string> seen;
  PactlBackend unloading {[&](const std::vector<std::string> &args) -> std::optional<std::string> {
    seen = args;
    return "";
  }};
  // The index is passed on as it is, even a negative one. Empty output counts as success; only a
  // missing result, as in the runner below, is a failure.
  EXPECT_TRUE(unloading.unload_module(-5));
  EXPECT_EQ(seen, (std::vector<std::string> {"unload-module", "-5"}));
  PactlBackend failing {[](const std::vector<std::string> &) { return std::optional<std::string> {}; }};
  EXPECT_FALSE(failing.unload_module(4));
}
