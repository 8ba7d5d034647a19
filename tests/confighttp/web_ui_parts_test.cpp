// The web UI's pure pieces: the readiness report's flags and names, strict
// Base64 of Basic credentials and covers, the asset containment check and
// which "Origin" names the server, and why the applications file is not shown.
#include "confighttp/apps_api.h"
#include "confighttp/base64_text.h"
#include "confighttp/pages.h"
#include "confighttp/request_rules.h"
#include "confighttp/status_api.h"

#include "foundation/config.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

  using confighttp::readiness_facts;

  // States 0 to 4 have names of their own, and an unknown one such as 9 reads as not_started. Only
  // a running probe can be slow: state 1 is reported slow from 30000 ms on, not at 29999, while a
  // probe that succeeded or failed stays unflagged even at 90000.
  TEST(ReadinessReport, StageFlagsAndProbeNames) {
    struct probe_case {
      std::int32_t state;
      std::int64_t age_ms;
      const char *name;
      bool slow;
    } probes[] {
      {0, 0, "not_started", false},
      {1, 29999, "probing", false},
      {1, 30000, "probing", true},
      {2, 90000, "succeeded", false},
      {3, 90000, "failed", false},
      {4, 10, "paused_for_vm", false},
      {9, 10, "not_started", false},
    };
    for (const auto &c : probes) {
      readiness_facts facts;
      facts.probe.state = c.state;
      facts.probe.age_ms = c.age_ms;
      auto capture = confighttp::readiness_report(facts)["capture"];
      EXPECT_EQ(capture["last_probe"], c.name) << c.state;
      EXPECT_EQ(capture["taking_longer_than_expected"], c.slow) << c.state << " " << c.age_ms;
      EXPECT_EQ(capture["elapsed_since_probe_ms"], c.age_ms);
      EXPECT_EQ(capture["target"], "local_host");
    }

    readiness_facts facts;
    // The fourth member, the start-up duration, is left out here, and the expected report
    // accordingly has no took_ms.
    facts.stage = {startup_stages::encoders, 31000, true};
    facts.listeners_ready = true;
    // Here status is true while application_ready is false: the report itself succeeds during
    // start-up, so a client has to read application_ready to learn whether the host is up.
    EXPECT_EQ(confighttp::readiness_report(facts).dump(),
              R"({"application_ready":false,"capture":{"configured_backend":"","configured_output":"",)"
              R"("elapsed_since_probe_ms":0,"last_probe":"not_started","taking_longer_than_expected":false,)"
              R"("target":"local_host"},"listeners_ready":true,"schema":1,)"
              R"("startup":{"elapsed_ms":31000,"stage":"encoders","taking_longer_than_expected":true},"status":true})");

    // Once complete, the report also says how long start-up took.
    facts.stage = {startup_stages::complete, 454000, false, 12345};
    EXPECT_EQ(confighttp::readiness_report(facts)["startup"].dump(),
              R"({"elapsed_ms":454000,"stage":"complete","taking_longer_than_expected":false,"took_ms":12345})");
  }

  TEST(RequestRules, AnOriginNamesTheServerOnlyAsItsHostReachesIt) {
    struct {
      const char *origin;
      const char *host;
      bool same;
    } cases[] {
      {"https://127.0.0.1:47990", "127.0.0.1:47990", true},
      {"HTTPS://LocalHost:47990", "localhost:47990", true},
      {"https://[::1]:47990", "[::1]:47990", true},
      {"https://host.example", "host.example", true},
      {"http://127.0.0.1:47990", "127.0.0.1:47990", false},
      {"https://127.0.0.1:47991", "127.0.0.1:47990", false},
      {"https://127.0.0.1", "127.0.0.1:47990", false},
      {"https://127.0.0.1:47990.evil.example", "127.0.0.1:47990", false},
      {"https://127.0.0.1:47990/", "127.0.0.1:47990", false},
      {"https://evil.example", "127.0.0.1:47990", false},
      {"null", "127.0.0.1:47990", false},
      {"https://", "", false},
      {"", "", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::origin_names_server(c.origin, c.host), c.same) << c.origin << " from " << c.host;
    }
    for (const char *method : {"POST", "PUT", "PATCH", "DELETE"}) {
      EXPECT_TRUE(confighttp::changes_state(method)) << method;
    }
    EXPECT_FALSE(confighttp::changes_state("GET"));
  }

  // Text is decoded in groups of four, and bytes keeps what the groups before the first fault
  // gave. In YWJjYQ the group YWJj yields abc, and the two characters left over make the text
  // invalid. A padded group has to be the last one, so YQ==YWJj stops after a.
  TEST(Base64Text, DecodesStrictlyAndKeepsThePrefixBeforeAFault) {
    struct {
      const char *text;
      const char *bytes;
      bool valid;
    } cases[] {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"ZGFuYTpzM2NyZXQ=", "dana:s3cret", true},
      {"YWJjYQ", "abc", false},  // unpadded tail
      {"YQ==YWJj", "a", false},  // padding inside
      {"YWJj*Q==", "abc", false},  // outside the alphabet
      {"Y=Jj", "", false},
      {"YWJj\nYWJj", "abc", false},  // no line breaks
      {"-_-_", "", false},  // the URL alphabet is another one
    };
    for (const auto &c : cases) {
      auto decoded = confighttp::decode_base64(c.text);
      // The bytes can be non-empty for invalid text, so they say nothing about validity; a caller
      // has to look at valid too.
      EXPECT_EQ(decoded.bytes, c.bytes) << c.text;
      EXPECT_EQ(decoded.valid, c.valid) << c.text;
    }
  }

  TEST(AssetContainment, PathsThatClimbOutOrLinkOutAreOutside) {
    test_support::temp_directory scratch {"asset-containment"};
    auto web = scratch.path() / "web";
    fs::create_directories(web / "assets" / "sub");
    std::ofstream {web / "index.html"} << "page";
    std::ofstream {web / "assets" / "a.css"} << "a";
    // This link lies in assets by name but resolves to the page one level up, so it counts as
    // outside; in.css points to a file within assets and stays inside.
    fs::create_symlink(web / "index.html", web / "assets" / "out.css");
    fs::create_symlink(web / "assets" / "a.css", web / "assets" / "in.css");
    auto assets = web / "assets";
    // Paths are resolved before they are compared, and a file that does not exist can still be
    // inside. Unlike path_below, this check accepts the directory itself. The assets2 row resolves
    // to a sibling of assets whose name begins the same way, which a comparison of plain strings
    // would let through.
    struct {
      fs::path path;
      bool inside;
    } cases[] {
      {assets / "a.css", true},
      {assets / "missing" / "deeper.js", true},
      {assets / "sub" / ".." / "a.css", true},
      {assets, true},
      {assets / "in.css", true},
      {assets / ".." / "index.html", false},
      {assets / "out.css", false},
      {assets / "sub" / ".." / ".." / "assets2", false},
      {web, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::is_path_inside(c.path, assets), c.inside) << c.path;
    }
  }

  // The list, save and delete replies of the applications page all carry
  // this text: the system's reason, not the JSON reader's "unexpected end of input".
  TEST(AppsDocument, AFileThatCannotBeReadGivesTheSystemsReason) {
    test_support::temp_directory directory {"apps-document"};
    const auto path = (directory / "apps.json").string();
    // The path is a process-wide setting, so the old value is kept and put back after the loop.
    const auto saved = config::stream.file_apps;
    config::stream.file_apps = path;
    // Each make function puts something at the path and returns 0 on success, as mkdir and mkfifo
    // do; the last one creates nothing, so that the file is missing.
    const struct {
      const char *name;
      int (*make)(const char *);
      const char *reason;
    } cases[] {
      {"a directory", [](const char *file) { return ::mkdir(file, 0700); }, "not a regular file"},
      {"a FIFO", [](const char *file) { return ::mkfifo(file, 0600); }, "not a regular file"},
      {"missing", [](const char *) { return 0; }, "No such file or directory"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the case before left behind; otherwise mkfifo would fail because the directory
      // still exists. Removing an absent path is no error.
      fs::remove_all(path);
      ASSERT_EQ(c.make(path.c_str()), 0);
      try {
        // An ordinary blocking open of a FIFO waits for a writer, and there is none here, so the
        // reader has to find out the kind of file without such an open or this case would hang.
        confighttp::read_apps_document();
        ADD_FAILURE() << "read";
      }
      catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), std::string("apps.json could not be read: ") + c.reason + ". File: " + path);
      }
    }
    config::stream.file_apps = saved;
  }

}  // namespace
