/*
 * Calls the launch, resume and cancel handlers directly, without an HTTP server, and checks the
 * property tree each returns along with the side effects. The host's actions are replaceable
 * function hooks: the fixture points them at its own members, so a launch sets the running
 * application that a later call reads back. The pending launch record, the configuration and the
 * hooks are global and outlive a test, so `SetUp` and `TearDown` put them back to a known state. A
 * test starts from a query that succeeds, changes one condition and compares status, message and
 * the session fields.
 */
#include "foundation/config.h"
#include "foundation/network.h"
#include "pairing/launch/launch_protocol.h"
#include "pairing/launch/launch_services.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"
#include "support/test_encoder_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <map>
#include <thread>

namespace {

  using query_t = std::map<std::string, std::string>;
  namespace services = pairhttp::launch_services;

  const query_t full_launch {
    {"rikey", "00112233445566778899AABBCCDDEEFF"},
    {"rikeyid", "1"},
    {"appid", "1"},
    {"mode", "1920x1080x60"},
    {"localAudioPlayMode", "0"},
    {"uniqueid", "client-a"},
  };

  // Works on a copy, so `full_launch` stays as it is. Changes overwrite or add, and removals come
  // last, so a name given in both ends up absent.
  query_t with(query_t query, const query_t &changes, std::initializer_list<const char *> removed = {}) {
    for (const auto &[name, value] : changes) {
      query[name] = value;
    }
    for (const char *name : removed) {
      query.erase(name);
    }
    return query;
  }

  // The marker tells a field that was never written from one written empty. Numbers put into the
  // tree read back as text, and "<xmlattr>" is Boost's key for XML attributes.
  std::string text(const pairhttp::launch_reply_t &reply, const std::string &path) {
    return reply.tree.get<std::string>(path, "(absent)");
  }

  class LaunchProtocol: public ::testing::Test {
  protected:
    // Also called by hand for each row of `Refusals`, so whatever a row may alter has to be
    // restored here or in `TearDown`.
    void SetUp() override {
      running = 0;
      launched.clear();
      test_support::set_h264_encoder();
      config::stream.lan_encryption_mode = 0;
      config::vm.vm_enabled = false;
      // Records the call and marks the application as running before the result is chosen, so even
      // application 404, the one that fails, leaves `running` set. Zero stands for success.
      services::launch_app = [this](int appid, const rtsp_stream::launch_session_ptr &launch) {
        launched.emplace_back(appid, launch);
        running = appid;
        return appid == 404 ? 404 : 0;
      };
      services::stop_app = [this] {
        ++stops;
        running = 0;
      };
      // Matters only to queries with "displaymatch"; the others succeed although this says no.
      services::display_mode_still_matches = [](const std::string &, int, int, int) { return false; };
      services::running_app_id = [this] { return running; };
    }

    // Launches come from `peer` unless a test says otherwise, so this drops a record the test left
    // pending. Without it the next launch would be turned away with 503. The second call removes
    // hooks such as `browser_capture_held`.
    void TearDown() override {
      rtsp_stream::cancel_launch_session_from(peer);
      stream::reset_neighbours();
    }

    // The handler may write `local_audio`: a request with "localAudioPlayMode" set to 1 turns it
    // true, which the tests read back from the member.
    pairhttp::launch_reply_t launch(const query_t &query, const std::string &from = "127.0.0.1") {
      return pairhttp::launch(local_audio, request(query, from));
    }
    pairhttp::launch_reply_t resume(const query_t &query) { return pairhttp::resume(local_audio, request(query, "127.0.0.1")); }

    // Builds both forms of the query, the lookup and the raw text, from one map. The raw text
    // follows the map's order and is not escaped: `full_launch` begins
    // "appid=1&localAudioPlayMode=0". The first address is the host's own, the second the
    // client's.
    pairhttp::launch_request_t request(const query_t &query, const std::string &from) {
      queries.push_back(query);
      std::string raw;
      for (const auto &[name, value] : query) {
        raw += (raw.empty() ? "" : "&") + name + "=" + value;
      }
      return {rtsp_stream::query_lookup(queries.back()), boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address(from),
              raw, client_certificate};
    }

    // A list does not move its elements when it grows, so a lookup that refers to its map stays
    // valid while later requests are added.
    std::list<query_t> queries;
    const std::string client_certificate = "-----BEGIN CERTIFICATE-----\nof this installation\n";
    boost::asio::ip::address peer = boost::asio::ip::make_address("127.0.0.1");
    bool local_audio = false;
    // Zero means that no application runs. Tests set this directly to stage one.
    int running = 0;
    int stops = 0;
    std::vector<std::pair<int, rtsp_stream::launch_session_ptr>> launched;
  };

  // Takes out one argument at a time. This refusal writes "resume" and no "gamesession", unlike
  // most later ones, and must leave no launch pending.
  TEST_F(LaunchProtocol, MissingArguments) {
    for (const char *name : {"rikey", "rikeyid", "appid", "localAudioPlayMode"}) {
      auto reply = launch(with(full_launch, {}, {name}));
      EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), "400") << name;
      EXPECT_EQ(text(reply, "root.<xmlattr>.status_message"), "Missing a required launch parameter");
      EXPECT_EQ(text(reply, "root.resume"), "0");
      EXPECT_EQ(text(reply, "root.gamesession"), "(absent)");
    }
    EXPECT_FALSE(rtsp_stream::launch_session_pending());
  }

  TEST_F(LaunchProtocol, SuccessHandsTheRecordToTheAppAndTheRtspServer) {
    // "corever" set to 1 is what turns the URL scheme into "rtspenc"; the host in the URL is the
    // local address of the request.
    auto reply = launch(with(full_launch, {{"corever", "1"}, {"localAudioPlayMode", "1"}}));
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(text(reply, "root.sessionUrl0"), "rtspenc://127.0.0.1:" + std::to_string(net::offset_port(21)));
    EXPECT_EQ(text(reply, "root.gamesession"), "1");
    EXPECT_FALSE(reply.revert_display_after_reply);
    EXPECT_TRUE(local_audio);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].first, 1);
    EXPECT_EQ(launched[0].second->width, 1920);
    EXPECT_TRUE(launched[0].second->host_audio);
    EXPECT_TRUE(rtsp_stream::launch_session_pending());
    EXPECT_EQ(launched[0].second->client_address, peer);
    EXPECT_EQ(launched[0].second->client_certificate, client_certificate);
  }

  // An "appid" that is present but empty passes the argument check, unlike one left out. The
  // session is still prepared, and the clipboard request is answered with a session id of 32
  // characters.
  TEST_F(LaunchProtocol, EmptyAppIdLaunchesNothingButStillStreams) {
    auto reply = launch(with(full_launch, {{"appid", ""}, {"clipboard", "1"}}));
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(text(reply, "root.sessionUrl0").substr(0, 7), "rtsp://");
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(text(reply, "root.ClipboardProtocol"), "1");
    EXPECT_EQ(text(reply, "root.ClipboardSession").size(), 32u);
  }

  TEST_F(LaunchProtocol, AnotherPendingLaunchIsNotReportedAsSuccess) {
    ASSERT_EQ(text(launch(full_launch), "root.<xmlattr>.status_code"), "200");
    // Otherwise the second launch would be refused with 400 for the running application and never
    // get as far as the pending record.
    running = 0;  // the first application is still starting up, say
    auto second = launch(full_launch);
    EXPECT_EQ(text(second, "root.<xmlattr>.status_code"), "503");
    EXPECT_EQ(text(second, "root.gamesession"), "0");
    EXPECT_EQ(launched.size(), 1u) << "nothing launched for the dropped request";

    // "/cancel" from another client leaves the launch; from its own client it clears it.
    pairhttp::cancel(request({}, "127.0.0.7"));
    EXPECT_TRUE(rtsp_stream::launch_session_pending());
    auto cancelled = pairhttp::cancel(request({}, "127.0.0.1"));
    EXPECT_EQ(text(cancelled, "root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(text(cancelled, "root.cancel"), "1");
    EXPECT_FALSE(rtsp_stream::launch_session_pending());
    // A full launch succeeds again, so the cancel freed the slot and did not just report success.
    EXPECT_EQ(text(launch(full_launch), "root.<xmlattr>.status_code"), "200");
  }

  // One changed condition per row, with the expected answer. The last column says whether the
  // display is to be reverted once the reply is out: a failed probe asks for it, but not when the
  // query carried a display that still matched. The running-application row is the only one
  // without a "gamesession".
  TEST_F(LaunchProtocol, Refusals) {
    struct case_t {
      const char *what;
      std::function<void()> arrange;
      query_t query;
      std::string code;
      std::string message;
      std::string gamesession;
      bool revert;
    } cases[] = {
      {"app running", [this] { running = 3; }, full_launch, "400", "An app is already running on this host", "(absent)", false},
      {"probe fails", [] { test_support::set_encoder_probe({}, -1); }, full_launch, "503",
       "Failed to initialize video capture/encoding. Is a display connected and turned on?", "0", true},
      {"GPU reserved",
       [] {
         // The probe result is -1 as in the plain failure; only the state differs, and that alone
         // selects the other message.
         video::encoder_probe_status_t reserved;
         reserved.state = video::probe_state::gpu_reserved;
         test_support::set_encoder_probe(reserved, -1);
       },
       full_launch, "503",
       "The host GPU is reserved for VM use or recovery. Select the VM or use the existing host recovery controls.", "0", true},
      {"probe fails after matching", [] { test_support::set_encoder_probe({}, -1); services::display_mode_still_matches = [](auto &&...) { return true; }; },
       with(full_launch, {{"displaymatch", "HDMI-1"}}), "503",
       "Failed to initialize video capture/encoding. Is a display connected and turned on?", "0", false},
      {"display changed", [] { services::display_mode_still_matches = [](auto &&...) { return false; }; },
       with(full_launch, {{"displaymatch", "HDMI-1"}}), "409",
       "The matched Host display changed before streaming. Recheck Display Setup and try again.", "0", false},
      {"mandatory encryption", [] { config::stream.lan_encryption_mode = 2; }, full_launch, "403",
       "Encryption is mandatory for this host but unsupported by the client", "0", true},
      {"unknown application", [] {}, with(full_launch, {{"appid", "404"}}), "404", "Failed to start the specified application", "0", true},
      {"bad stream key", [] {}, with(full_launch, {{"rikey", "0011"}}), "400", "Invalid stream key", "0", false},
      {"browser holds the capture", [] { stream::neighbours().browser_capture_held = [] { return true; }; }, full_launch, "503",
       "Host capture or GPU preparation is busy. Please retry shortly.", "0", false},
    };
    for (const auto &c : cases) {
      // GoogleTest runs these once per test, not per row. Without the reset, "app running" would
      // leave `running` at 3 and the next row would get 400 instead of its own refusal.
      SetUp();
      c.arrange();
      auto reply = launch(c.query);
      EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), c.code) << c.what;
      EXPECT_EQ(text(reply, "root.<xmlattr>.status_message"), c.message) << c.what;
      EXPECT_EQ(text(reply, "root.gamesession"), c.gamesession) << c.what;
      EXPECT_EQ(reply.revert_display_after_reply, c.revert) << c.what;
      EXPECT_FALSE(rtsp_stream::launch_session_pending()) << c.what;
      TearDown();
    }
  }

  TEST_F(LaunchProtocol, VmApplicationsGoToTheirGuestOverClearRtspOnly) {
    config::vm.vm_enabled = true;
    // Application 10003 belongs to guest 3, as the forwarded id shows below.
    services::is_vm_app_id = [](int appid) { return appid == 10003; };
    std::vector<std::pair<int, std::string>> forwarded;
    services::forward_launch_to_guest = [&](int vm_id, const pairhttp::launch_request_t &request, boost::property_tree::ptree &tree) {
      forwarded.emplace_back(vm_id, request.raw_query);
      tree.put("root.<xmlattr>.status_code", 200);
    };
    // Without "localAudioPlayMode" a launch on the host would be refused with 400. Here it gets
    // 200, so forwarding comes before that check.
    const auto vm_launch = with(full_launch, {{"appid", "10003"}}, {"localAudioPlayMode"});
    auto reply = launch(vm_launch);
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), "200");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].first, 3);
    EXPECT_NE(forwarded[0].second.find("appid=10003"), std::string::npos);
    // `running` is still zero, so a resume for a guest does not depend on an application running
    // on the host.
    EXPECT_EQ(text(resume(vm_launch), "root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(forwarded.size(), 2u);

    // A client that must encrypt cannot stream through the guest proxy.
    config::stream.lan_encryption_mode = 2;
    reply = launch(vm_launch);
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_code"), "403");
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_message"), "Encryption is mandatory for this host but unsupported by the client");
    EXPECT_EQ(text(reply, "root.gamesession"), "0");
    EXPECT_EQ(forwarded.size(), 2u);
    EXPECT_TRUE(launched.empty());
    // The forwarding hook holds a reference to the local vector, and `SetUp` does not replace
    // these two hooks, so they have to be exchanged before the vector goes out of scope.
    services::is_vm_app_id = [](int) { return false; };
    services::forward_launch_to_guest = [](int, const pairhttp::launch_request_t &, boost::property_tree::ptree &) {};
    config::vm.vm_enabled = false;
  }

  // A second thread holds the lock while both handlers run. The first promise makes sure it is
  // taken before the launch starts; the second keeps it until both replies are in. The thread is
  // joined before the checks, and the two refusals differ in their field: "gamesession" for a
  // launch, "resume" for a resume.
  TEST_F(LaunchProtocol, ProbeLockHeldElsewhereIsBusy) {
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder {[&] {
      auto lock = video::try_lock_encoder_probe();
      locked.set_value();
      release.get_future().wait();
    }};
    locked.get_future().wait();
    auto reply = launch(full_launch);
    auto resumed = resume(full_launch);
    release.set_value();
    holder.join();
    EXPECT_EQ(text(reply, "root.<xmlattr>.status_message"), "Host capture or GPU preparation is busy. Please retry shortly.");
    EXPECT_EQ(text(reply, "root.gamesession"), "0");
    EXPECT_EQ(text(resumed, "root.<xmlattr>.status_code"), "503");
    EXPECT_EQ(text(resumed, "root.resume"), "0");
  }

  TEST_F(LaunchProtocol, Resume) {
    auto nothing = resume({});
    EXPECT_EQ(text(nothing, "root.<xmlattr>.status_message"), "No running app to resume");
    EXPECT_EQ(text(nothing, "root.resume"), "0");

    // With an application running, the argument check is reached, and it has its own wording for a
    // resume.
    running = 2;
    auto missing = resume(with(full_launch, {}, {"rikeyid"}));
    EXPECT_EQ(text(missing, "root.<xmlattr>.status_message"), "Missing a required resume parameter");

    local_audio = false;
    auto resumed = resume(with(full_launch, {{"localAudioPlayMode", "1"}}));
    EXPECT_EQ(text(resumed, "root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(text(resumed, "root.resume"), "1");
    EXPECT_EQ(text(resumed, "root.gamesession"), "(absent)");
    EXPECT_TRUE(local_audio) << "no stream runs: the flag follows the request";
    EXPECT_TRUE(launched.empty()) << "a resume launches nothing";

    config::stream.lan_encryption_mode = 2;
    // Drops what the successful resume may have left pending, so that the next refusal can only be
    // about encryption. That one reports "gamesession", not "resume".
    rtsp_stream::cancel_launch_session_from(peer);
    auto clear = resume(full_launch);
    EXPECT_EQ(text(clear, "root.<xmlattr>.status_code"), "403");
    EXPECT_EQ(text(clear, "root.gamesession"), "0");
  }

  // The stop hook sets `running` back to zero, so the second cancel finds nothing to stop and the
  // count stays at one.
  TEST_F(LaunchProtocol, CancelStopsTheApplication) {
    running = 4;
    auto reply = pairhttp::cancel(request({}, "127.0.0.1"));
    EXPECT_EQ(text(reply, "root.cancel"), "1");
    EXPECT_EQ(stops, 1);
    pairhttp::cancel(request({}, "127.0.0.1"));
    EXPECT_EQ(stops, 1) << "nothing runs any more";
  }

}  // namespace
