// The companion's pieces that need no sound server: the connection server,
// the program and its marker, the group credentials and the signals.
#include "voice/companion_program.h"
#include "voice/connection_server.h"
#include "voice/group_credentials.h"
#include "voice/instance_control.h"

#include "client_group.h"

#include "foundation/config.h"
#include "foundation/test_files.h"
#include "pairing/pairing_test_support.h"
#include "services/upnp_status.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

  struct endpoint_case {
    const char *text;
    const char *host;
    std::int32_t port;
  };

  // Without brackets the text splits at its last colon if only digits follow, so "2001:db8::1"
  // becomes host "2001:db8:" and port 1; otherwise the whole text is the host. With brackets an
  // unusable port is dropped and the host kept. 99999 passes, as ports are not held to 65535, but
  // 99999999999 does not fit 32 bits and falls back to 10998.
  const endpoint_case endpoint_cases[] {
    {"", "aoo.sonobus.net", 10998},
    {" \t\r\n", "aoo.sonobus.net", 10998},
    {"voice.example:5000", "voice.example", 5000},
    {"  voice.example:5000\n", "voice.example", 5000},
    {"voice.example", "voice.example", 10998},
    {"voice.example:", "voice.example:", 10998},
    {"voice.example:50a", "voice.example:50a", 10998},
    {"[2001:db8::1]:7000", "2001:db8::1", 7000},
    {"[2001:db8::1]", "2001:db8::1", 10998},
    {"[2001:db8::1]:", "2001:db8::1", 10998},
    {"[2001:db8::1]:7x", "2001:db8::1", 10998},
    {"2001:db8::1", "2001:db8:", 1},
    {"voice.example:99999", "voice.example", 99999},
    {"voice.example:99999999999", "voice.example", 10998},
  };

}  // namespace

TEST(companion_server, EndpointTexts) {
  for (const auto &c : endpoint_cases) {
    const auto endpoint = sonobus::parse_server_endpoint(c.text);
    EXPECT_EQ(endpoint.host, c.host) << '"' << c.text << '"';
    EXPECT_EQ(endpoint.port, c.port) << '"' << c.text << '"';
  }
}

TEST(companion_server, ModeAndPortMappingChooseTheServer) {
  struct mode_case {
    const char *mode;
    bool portmap;
    int mapping;
    const char *connection_text;
  };
  // Case and surrounding blanks in the mode do not matter. "local" and "public" decide by
  // themselves, whatever the mapping says. "auto" picks the local server only when port mapping is
  // on and its status is 1; each of the other rows goes to the public server.
  const mode_case cases[] {
    {"local", true, 2, "127.0.0.1:12000"},
    {" LOCAL\r\n", false, 0, "127.0.0.1:12000"},
    {"Public", true, 1, "[2001:db8::1]:7000"},
    {"auto", false, 1, "[2001:db8::1]:7000"},
    {"auto", true, 1, "127.0.0.1:12000"},
    {"anything", true, 2, "[2001:db8::1]:7000"},
    {"auto", true, 0, "[2001:db8::1]:7000"},  // still pending after 3 s
  };
  const auto saved = config::voice;
  config::voice.sonobus_server_port = 12000;
  config::voice.sonobus_public_server = "[2001:db8::1]:7000";
  for (const auto &c : cases) {
    config::voice.sonobus_connection_mode = c.mode;
    config::voice.sonobus_portmap = c.portmap;
    upnp::companion_status = c.mapping;
    const auto chosen = sonobus::choose_connection_server();
    EXPECT_EQ(chosen.connection_text, c.connection_text) << c.mode << ' ' << c.mapping;
    // A local server is to be started exactly when the chosen host is the loopback address.
    EXPECT_EQ(chosen.start_local, chosen.host == "127.0.0.1");
  }
  config::voice = saved;
  upnp::companion_status = 0;
}

TEST(companion_program, MarkerIsFoundAcrossChunksWithinTheLimit) {
  test_support::temp_directory dir {"voice-marker"};
  const std::string marker = "QLM_SONOBUS_MIC_ROLE_V1";
  struct marker_case {
    const char *name;
    std::uint64_t offset;  // where the marker begins; the file is sparse before it
    bool found;
  };
  // The marker has 23 characters. At 65536 - 10 its first 10 bytes end one 64 KiB chunk and the
  // other 13 begin the next, so the scan has to carry bytes over. The limit is 256 MiB: a marker
  // whose last byte is the last one within it still counts, one that begins there does not.
  const marker_case cases[] {
    {"at_the_start", 0, true},
    {"straddling_the_first_chunk_boundary", 65536 - 10, true},
    {"ending_at_the_limit", 268435456 - 23, true},
    {"beginning_after_the_limit", 268435456, false},
  };
  for (const auto &c : cases) {
    const auto path = dir / c.name;
    {
      // The inner block closes the stream, so the marker is written out before the file is
      // scanned.
      std::ofstream out {path, std::ios::binary};
      out.seekp(static_cast<std::streamoff>(c.offset));
      out << marker;
    }
    EXPECT_EQ(sonobus::has_mic_role_support(path), c.found) << c.name;
    std::filesystem::remove(path);
  }
  // 65530 filler bytes and 6 of the marker fill the first chunk exactly, and the "!" opens the
  // second. Joining chunks must not skip that byte and see a marker that is not there.
  test_files::write(dir / "split", std::string(65530, 'a') + marker.substr(0, 6) + "!" + marker.substr(6));
  EXPECT_FALSE(sonobus::has_mic_role_support(dir / "split"));
  EXPECT_FALSE(sonobus::has_mic_role_support(dir / "absent"));
}

TEST(companion_program, ConfiguredPathWinsThenPath) {
  test_support::temp_directory dir {"voice-program"};
  const auto saved = config::voice.sonobus_path;
  const std::string saved_path = std::getenv("PATH");
  config::voice.sonobus_path = "/configured/as/is";
  // The configured path is returned without looking whether it exists; PATH is searched only when
  // the setting is empty.
  EXPECT_EQ(sonobus::find_executable(), std::filesystem::path {"/configured/as/is"});

  config::voice.sonobus_path.clear();
  ::setenv("PATH", (dir.path().string() + "/a:" + dir.path().string() + "/b").c_str(), 1);
  // Neither directory on PATH exists yet, which gives no result rather than an error.
  EXPECT_EQ(sonobus::find_executable(), std::nullopt);
  for (const char *place : {"a", "b"}) {
    std::filesystem::create_directories(dir / place);
  }
  test_files::write(dir / "a" / "SonoBus", "");
  ::chmod((dir / "a" / "SonoBus").c_str(), 0755);
  EXPECT_EQ(sonobus::find_executable(), dir / "a" / "SonoBus");
  // Directory a comes first on PATH and already holds "SonoBus", so finding this one in b shows
  // that the order of names outranks the order of directories.
  test_files::write(dir / "b" / "sonobus", "");
  ::chmod((dir / "b" / "sonobus").c_str(), 0755);
  EXPECT_EQ(sonobus::find_executable(), dir / "b" / "sonobus") << "the lower-case name is looked for first";

  ::setenv("PATH", saved_path.c_str(), 1);
  config::voice.sonobus_path = saved;
}

TEST(companion_credentials, GroupBelongsToThisHostAndThisClient) {
  const auto host = sonobus::certificate_fingerprint(pairing_test::identity("host").certificate_pem);
  const auto client = sonobus::certificate_fingerprint(pairing_test::identity("client-a").certificate_pem);
  const auto other = sonobus::certificate_fingerprint(pairing_test::identity("client-b").certificate_pem);
  // The fingerprints are dereferenced below, so the test must stop here if one is missing.
  ASSERT_TRUE(host && client && other);
  EXPECT_EQ(host->size(), 64u);
  EXPECT_EQ(host->find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto group = sonobus::derive_group_credentials(*host, *client);
  // Four characters of prefix and 12 hex digits.
  EXPECT_EQ(group.name.size(), 16u);
  EXPECT_EQ(group.name.rfind("qlm-", 0), 0u);
  EXPECT_EQ(group.password.size(), 64u);
  EXPECT_EQ(group.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(group.name.substr(4), group.password.substr(0, 12)) << "name and password come from different labels";

  const auto again = sonobus::derive_group_credentials(*host, *client);
  EXPECT_EQ(again.name, group.name);
  EXPECT_EQ(again.password, group.password);
  EXPECT_NE(sonobus::derive_group_credentials(*host, *other).name, group.name);
  // Swapping the two fingerprints gives another password, so host and client must agree on the
  // order.
  EXPECT_NE(sonobus::derive_group_credentials(*client, *host).password, group.password) << "the host comes first";

  EXPECT_EQ(sonobus::certificate_fingerprint("no certificate"), std::nullopt);
  // The well-known SHA-256 test value for "abc", which shows that hash_label_hex adds nothing to
  // the text it is given.
  EXPECT_EQ(sonobus::hash_label_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(companion_credentials, KnownCertificatesGiveTheGroupEveryClientDerives) {
  const auto certificates = std::filesystem::path {VELTRANE_SOURCE_DIR} / "tests/voice/certificates";
  const auto host = test_files::read(certificates / "known_host.pem");
  const auto client = test_files::read(certificates / "known_client.pem");
  // Worked out by hand from the derivation: sha256sum of each certificate's
  // DER form, then of "group:" and "pass:" before the labelled base text.
  const std::string host_fingerprint = "3a8c75d3e10f92d10301d59de40f9bc0330b3bd5a60e45f6f9a2a8055d010d08";
  const std::string client_fingerprint = "93fc4dfbd49b33b700ee5a7de82c4975a29ec831db74c05166b140ee149e8bc4";
  const std::string name = "qlm-5adf4cf73d58";
  const std::string password = "217da75fff4b52cf79d4dbefa023d6493e1627d1636a01a36af4c7fcacebb84f";

  EXPECT_EQ(sonobus::certificate_fingerprint(host), host_fingerprint);
  EXPECT_EQ(sonobus::certificate_fingerprint(client), client_fingerprint);
  // Fed with the literal fingerprints and not the computed ones, so an error in reading
  // certificates cannot hide or cause one in the derivation.
  const auto group = sonobus::derive_group_credentials(host_fingerprint, client_fingerprint);
  EXPECT_EQ(group.name, name);
  EXPECT_EQ(group.password, password);
  // The client-side derivation the session tests expect agrees with the hand-made values.
  const auto expected = voice_test::client_side_group(host, client);
  EXPECT_EQ(expected.name, name);
  EXPECT_EQ(expected.password, password);
}

TEST(companion_signals, NeverTheHostsOwnGroupNorLowIds) {
  log_capture log;
  // The test runs in this group itself, so a signal that got through would end the test program.
  sonobus::signal_process_group(::getpgrp(), SIGTERM, "session instance");
  EXPECT_TRUE(log.contains("Warning: Sonobus: refusing to signal current process group while stopping session instance."));
  // Low ids have special meanings: group 0 stands for the caller's own group, and kill with -1
  // reaches every process the caller may signal. Both calls must do nothing, and they do so
  // without a warning.
  sonobus::signal_process_group(1, SIGKILL, "session instance");
  sonobus::signal_process_group(0, SIGKILL, "session instance");
  // Answers true although process 1 and the test itself are still running; neither is something to
  // wait for.
  EXPECT_TRUE(sonobus::wait_for_exit(1, 1000));
  EXPECT_TRUE(sonobus::wait_for_exit(::getpid(), 1000));

  // Default-constructed handles stand for an instance that was never started. Stopping them must
  // be harmless and silent, so the count below still finds just the one warning from the own-group
  // case.
  boost::process::child none;
  boost::process::group no_group;
  sonobus::stop_instance(none, no_group, "UI instance");
  EXPECT_EQ(log.count("Warning:"), 1) << log.text();
}

TEST(companion_signals, EndedChildIsReapedWhileWaiting) {
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not go on with the tests.
  if (child == 0) {
    ::_exit(0);
  }
  EXPECT_TRUE(sonobus::wait_for_exit(child, 10000));
  int status = 0;
  // -1 means the child was already collected by wait_for_exit. Its pid here would mean it had been
  // left as a zombie, and 0 that it was still running.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "nothing left to reap";
}
