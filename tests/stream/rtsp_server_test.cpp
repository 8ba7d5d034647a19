/*
 * Drives a live RTSP server over loopback sockets and compares its answers, often byte for byte,
 * with fixed expectations. A global environment starts the server thread once; all tests share it,
 * along with global configuration and host flags, which the fixture therefore sets again before
 * each test. A test usually raises a launch record, sends one request per connection, and checks
 * the answer, the session count or the log. Launches and sessions outlive a connection, so the
 * order of requests inside a test matters.
 */
#include "rtsp_server_fixture.h"
#include "rtsp_test_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_encoder_probe.h"

#include "stream/session.h"

#include <gtest/gtest.h>

namespace {

  using namespace rtsp_test;

  // Registered during static initialisation, before the tests run. GoogleTest then owns the object
  // and calls its SetUp before the first test and its TearDown after the last.
  const auto *environment = ::testing::AddGlobalTestEnvironment(new server_environment);

  // Read at call time and not cached in a static, since the value is 0 until the environment has
  // bound the server.
  std::uint16_t port() {
    return server_environment::rtsp_port;
  }

  // Leaving out an attribute the server requires is enough for a 400. Tests edit copies by
  // searching for text such as "maxFPS:60" or "1392"; if that text changes here, find() yields
  // npos and replace() throws std::out_of_range.
  const std::string announce_body =
    "v=0\r\n"
    "s=Veltrane test\r\n"
    "a=x-nv-audio.surround.numChannels:2\r\n"
    "a=x-nv-audio.surround.channelMask:3\r\n"
    "a=x-nv-audio.surround.AudioQuality:0\r\n"
    "a=x-nv-video[0].packetSize:1392\r\n"
    "a=x-nv-video[0].clientViewportHt:720\r\n"
    "a=x-nv-video[0].clientViewportWd:1280\r\n"
    "a=x-nv-video[0].maxFPS:60\r\n"
    "a=x-nv-vqos[0].bw.maximumBitrateKbps:10000\r\n"
    "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\n"
    "a=x-nv-video[0].maxNumReferenceFrames:1\r\n";

  // The length is taken from the body, so altered bodies stay consistent. The lower-case "l" in
  // the header name matters to the server.
  std::string announce(int cseq, const std::string &body) {
    return request("ANNOUNCE", "streamid=control/13/0", cseq, "Content-length: " + std::to_string(body.size()) + "\r\n", body);
  }

  // Raises a launch for the test and takes it back afterwards.
  class RtspServer: public ::testing::Test {
  protected:
    void SetUp() override {
      server_environment::application_ready = true;
      server_environment::browser_capture_held = false;
      test_support::set_h264_encoder();
      // Limits both a pending launch and a session's wait for its first ping. Ten seconds is meant
      // to outlast the ordinary tests; the expiry tests shorten it.
      config::stream.ping_timeout = std::chrono::seconds(10);
      config::stream.lan_encryption_mode = 0;
    }

    // Runs after a failed ASSERT too, so an aborted test does not leave its launch or sessions to
    // the next one, where they would upset raise() and session_count().
    void TearDown() override {
      if (launch_) {
        rtsp_stream::clear_launch_session(launch_->id);
      }
      rtsp_stream::terminate_sessions();
      server_environment::application_ready = true;
      server_environment::browser_capture_held = false;
    }

    // Keeps the record in launch_ for TearDown and expects the server to take it, which fails
    // while another launch is pending. The reference points into that record; a second raise()
    // replaces launch_, so do not use an earlier reference after it.
    rtsp_stream::launch_session_t &raise(bool encrypted, std::optional<std::string> client = "127.0.0.1",
                                          std::map<std::string, std::string> extra = {}) {
      launch_ = make_launch(encrypted, std::move(client), std::move(extra));
      EXPECT_TRUE(rtsp_stream::raise_launch_session(launch_));
      return *launch_;
    }

    rtsp_stream::launch_session_ptr launch_;
  };

  TEST_F(RtspServer, OptionsGetsExactlyTheSequenceNumber) {
    raise(false);
    const auto answer = round_trip(port(), request("OPTIONS", "rtsp://127.0.0.1:48010", 2));
    EXPECT_EQ(answer.bytes, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  }

  // The connected flag tells a deliberate close apart from a server that is not listening, which
  // would also give no bytes.
  TEST_F(RtspServer, WithoutPendingLaunchTheConnectionIsClosedUnanswered) {
    const auto answer = round_trip(port(), request("OPTIONS", "rtsp://h", 1));
    EXPECT_TRUE(answer.connected);
    EXPECT_EQ(answer.bytes, "");
  }

  TEST_F(RtspServer, BeforeStartUpCompletesEveryConnectionGetsTheFixedBusyText) {
    raise(false);
    server_environment::application_ready = false;
    const auto answer = round_trip(port(), request("OPTIONS", "rtsp://h", 1));
    EXPECT_EQ(answer.bytes, "RTSP/1.0 503 Initializing\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.bytes.size(), 64u);
  }

  // All rows run against one launch, each on its own connection, so a bad request must not use the
  // launch up. A request without CSeq is still served and gets -1, while an unknown method or a
  // broken message gets a bare status. The split row sends 1500 + 600 = 2100 bytes, so the limit
  // has to hold for the accumulated bytes and not for a single read.
  TEST_F(RtspServer, BadRequestsAreAnsweredAndTheServerGoesOn) {
    raise(false);
    struct case_t {
      const char *what;
      std::vector<std::string> pieces;
      std::string answer;
    } cases[] = {
      {"unknown method", {request("FROB", "rtsp://h", 4)}, "RTSP/1.0 404 NOT FOUND\r\n\r\n"},
      {"no CSeq", {"OPTIONS rtsp://h RTSP/1.0\r\nFoo: bar\r\n\r\n"}, "RTSP/1.0 200 OK\r\nCSeq: -1\r\n\r\n"},
      {"malformed", {"OPTIONS rtsp://h HTTP/1.1\r\nCSeq: 1\r\n\r\n"}, "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
      {"over-long", {std::string(2048, 'A')}, "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
      {"over-long in pieces", {std::string(1500, 'A'), std::string(600, 'A')}, "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
      {"body longer than the buffer",
       {request("ANNOUNCE", "streamid=control", 5, "Content-length: 5000\r\n", "x"), std::string(2100, 'x')},
       "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(round_trip(port(), c.pieces).bytes, c.answer) << c.what;
    }
    EXPECT_EQ(round_trip(port(), request("OPTIONS", "rtsp://h", 9)).bytes, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
  }

  TEST_F(RtspServer, BodyIsAwaitedByItsContentLength) {
    raise(false);
    // The header end and the body arrive in separate reads.
    const std::string head = "PLAY rtsp://h RTSP/1.0\r\nCSeq: 6\r\nContent-length: 4\r\n\r";
    // The first piece stops between the CR and LF of the empty line. The second completes it and
    // brings two of the four body bytes; the third brings the rest.
    EXPECT_EQ(round_trip(port(), {head, "\nab", "cd"}).bytes, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");

    // Only "Content-length" counts: with another spelling the body is not awaited.
    log_capture log;
    const std::string other = request("PLAY", "rtsp://h", 7, "Content-Length: 4\r\n", "abcd");
    EXPECT_EQ(round_trip(port(), other).bytes, "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");
    EXPECT_TRUE(log.contains("(end - socket->crlf) > content_length -- 4 > 0"));
  }

  // Header lines end in CRLF, the description in LF alone. Exactly two header lines means that no
  // content length is sent, so the client finds the end of the body by the close of the
  // connection.
  TEST_F(RtspServer, DescribeSendsTheSessionDescriptionWithLfLineEnds) {
    raise(false, "127.0.0.1", {{"surroundParams", "660012345"}});
    const auto answer = round_trip(port(), request("DESCRIBE", "rtsp://127.0.0.1:48010", 3));
    const auto lines = header_lines(answer.bytes);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RTSP/1.0 200 OK");
    EXPECT_EQ(lines[1], "CSeq: 3");
    const std::string body = body_of(answer.bytes);
    EXPECT_EQ(body.find('\r'), std::string::npos);
    EXPECT_EQ(body.substr(0, body.find('\n')), "a=x-vt-general.featureFlags:3");
    EXPECT_NE(body.find("a=x-vt-general.encryptionSupported:5\n"), std::string::npos);
    EXPECT_NE(body.find("a=fmtp:97 surround-params=660012345\na=fmtp:97 surround-params=660012345\n"), std::string::npos);
    EXPECT_EQ(body.find("sprop-parameter-sets"), std::string::npos);  // the test encoder has no HEVC
  }

  // Ports are offsets from the base picked at run time: a base of 40000 gives video 40009, control
  // 40010 and audio 40011. Video and audio hand out the launch's ping payload, control its connect
  // data.
  TEST_F(RtspServer, SetupGivesEachStreamItsPortAndValues) {
    auto &launch = raise(false);
    const std::uint16_t base = config::host.port;
    struct case_t {
      const char *target;
      int offset;
      std::string last;
    } cases[] = {
      {"streamid=video/0/0", 9, "X-VT-Ping-Payload: " + launch.ping_payload},
      {"streamid=audio/0/0", 11, "X-VT-Ping-Payload: " + launch.ping_payload},
      {"streamid=control/13/0", 10, "X-VT-Connect-Data: " + std::to_string(launch.control_connect_data)},
    };
    for (const auto &c : cases) {
      const auto lines = header_lines(round_trip(port(), request("SETUP", c.target, 4)).bytes);
      ASSERT_EQ(lines.size(), 5u) << c.target;
      EXPECT_EQ(lines[0], "RTSP/1.0 200 OK");
      EXPECT_EQ(lines[1], "CSeq: 4");
      EXPECT_EQ(lines[2], "Session: DEADBEEFCAFE;timeout = 90");
      EXPECT_EQ(lines[3], "Transport: server_port=" + std::to_string(static_cast<std::uint16_t>(base + c.offset)));
      EXPECT_EQ(lines[4], c.last);
    }
    EXPECT_EQ(round_trip(port(), request("SETUP", "streamid=subtitles/0/0", 4)).bytes, "RTSP/1.0 404 NOT FOUND\r\n\r\n");
    EXPECT_EQ(round_trip(port(), request("SETUP", "rtsp://no-type", 4)).bytes, "RTSP/1.0 404 NOT FOUND\r\n\r\n");
  }

  // Sessions accumulate on one launch: the expected count after the rows is 0, 1, 1, 1, 1, so a
  // refusal that still started a session would show at once.
  TEST_F(RtspServer, AnnounceStartsASessionAndRefusalsStartNone) {
    raise(false);
    struct case_t {
      const char *what;
      std::string body;
      std::string status;
    } cases[] = {
      {"missing packet size", std::string(announce_body).replace(announce_body.find("a=x-nv-video[0].packetSize:1392\r\n"), 33, ""),
       "RTSP/1.0 400 BAD REQUEST"},
      {"repeated attribute", announce_body + "a=x-nv-video[0].maxFPS:0\r\n", "RTSP/1.0 200 OK"},  // the first line wins
      {"frame rate 0", std::string(announce_body).replace(announce_body.find("maxFPS:60"), 9, "maxFPS:0"), "RTSP/1.0 400 BAD REQUEST"},
      {"packet size without payload room", std::string(announce_body).replace(announce_body.find("1392"), 4, "16"),
       "RTSP/1.0 400 BAD REQUEST"},
      {"HEVC without HEVC", announce_body + "a=x-nv-vqos[0].bitStreamFormat:1\r\n", "RTSP/1.0 400 BAD REQUEST"},
    };
    int expected_sessions = 0;
    for (const auto &c : cases) {
      const auto lines = header_lines(round_trip(port(), announce(8, c.body)).bytes);
      ASSERT_EQ(lines.size(), 2u) << c.what;
      EXPECT_EQ(lines[0], c.status) << c.what;
      EXPECT_EQ(lines[1], "CSeq: 8");
      expected_sessions += c.status == "RTSP/1.0 200 OK";
      EXPECT_EQ(rtsp_stream::session_count(), expected_sessions) << c.what;
    }
    // The launch stays pending for the rest of the negotiation.
    EXPECT_TRUE(rtsp_stream::launch_session_pending());
    EXPECT_EQ(round_trip(port(), request("PLAY", "rtsp://h", 9)).bytes, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
  }

  // The same body is accepted when encryption is optional, so the mode alone causes the refusal;
  // 403 sets it apart from the 400 for bad attributes.
  TEST_F(RtspServer, MandatoryEncryptionRefusesClearMedia) {
    raise(false);
    config::stream.lan_encryption_mode = 2;
    EXPECT_EQ(header_lines(round_trip(port(), announce(3, announce_body)).bytes)[0], "RTSP/1.0 403 Forbidden");
    const std::string encrypting = announce_body + "a=x-vt-general.encryptionEnabled:6\r\n";
    EXPECT_EQ(header_lines(round_trip(port(), announce(3, encrypting)).bytes)[0], "RTSP/1.0 200 OK");
  }

  TEST_F(RtspServer, OnlyTheLaunchingAddressIsServed) {
    raise(false, "127.0.0.2");
    const auto options = request("OPTIONS", "rtsp://h", 1);
    EXPECT_EQ(round_trip(port(), {options}, "127.0.0.1").bytes, "");
    EXPECT_EQ(round_trip(port(), {options}, "127.0.0.2").bytes, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  }

  // Each call opens a new connection, yet the host's numbers run on, because the counter belongs
  // to the launch. Restarting it would repeat numbers under the same key.
  TEST_F(RtspServer, EncryptedExchangeNumbersHostFramesAcrossConnections) {
    auto &launch = raise(true);
    auto first = round_trip_encrypted(port(), stream_key, 1, request("OPTIONS", "rtsp://h", 1));
    ASSERT_TRUE(first.framed);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.plaintext, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");

    auto second = round_trip_encrypted(port(), stream_key, 2, request("DESCRIBE", "rtsp://h", 2));
    ASSERT_TRUE(second.framed);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_NE(second.plaintext.find("a=x-vt-general.featureFlags:"), std::string::npos);

    auto setup = round_trip_encrypted(port(), stream_key, 3, request("SETUP", "streamid=control/13/0", 3));
    ASSERT_TRUE(setup.framed);
    EXPECT_NE(setup.plaintext.find("X-VT-Connect-Data: " + std::to_string(launch.control_connect_data)), std::string::npos);

    auto announced = round_trip_encrypted(port(), stream_key, 4, announce(4, announce_body));
    ASSERT_TRUE(announced.framed);
    EXPECT_EQ(announced.plaintext, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    // Covers the SETUP and ANNOUNCE answers too, whose sequence numbers are not checked above.
    EXPECT_EQ(launch.rtsp_iv_counter, 4u);
  }

  // Even a refusal comes back as a frame sealed with the launch's key, also when the request was
  // in the clear or sealed with another key.
  TEST_F(RtspServer, EncryptedLaunchRefusesClearForgedAndOversizedFrames) {
    raise(true);
    auto refusal = [](const std::string &bytes) {
      auto answer = open_host_frame(stream_key, bytes);
      return answer.framed && answer.plaintext == "RTSP/1.0 400 BAD REQUEST\r\n\r\n";
    };
    EXPECT_TRUE(refusal(round_trip(port(), request("OPTIONS", "rtsp://h", 1)).bytes)) << "plain request";

    auto forged = client_frame(stream_key, 1, request("OPTIONS", "rtsp://h", 1));
    forged[10] ^= 0x01;
    EXPECT_TRUE(refusal(round_trip(port(), std::string(forged.begin(), forged.end())).bytes)) << "forged tag";

    auto wrong_key = client_frame(std::vector<std::uint8_t>(16, 1), 1, request("OPTIONS", "rtsp://h", 1));
    EXPECT_TRUE(refusal(round_trip(port(), std::string(wrong_key.begin(), wrong_key.end())).bytes)) << "wrong key";

    // This frame decrypts properly; it is refused for its text.
    auto garbage = client_frame(stream_key, 1, "not an RTSP message");
    EXPECT_TRUE(refusal(round_trip(port(), std::string(garbage.begin(), garbage.end())).bytes)) << "malformed";

    // The largest frame that fits the buffer is read; one byte more is refused unread.
    auto padded = [](std::size_t frame_length) {
      // Head and tail take 43 + 4 = 47 characters, so 2023 gives 1976 letters of padding. A length
      // below 47 would wrap round in the unsigned subtraction.
      const std::string head = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
      const std::string tail = "\r\n\r\n";
      return head + std::string(frame_length - head.size() - tail.size(), 'p') + tail;
    };
    auto largest = round_trip_encrypted(port(), stream_key, 1, padded(2023));
    ASSERT_TRUE(largest.framed);
    EXPECT_EQ(largest.plaintext, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    auto too_large = client_frame(stream_key, 1, padded(2024));
    EXPECT_TRUE(refusal(round_trip(port(), std::string(too_large.begin(), too_large.end())).bytes)) << "2024 bytes";
  }

  TEST_F(RtspServer, PendingLaunchRules) {
    auto &first = raise(false);
    auto second = make_launch(false);
    EXPECT_FALSE(rtsp_stream::raise_launch_session(second)) << "one launch at a time";

    log_capture log;
    rtsp_stream::clear_launch_session(second->id);
    EXPECT_TRUE(log.contains("Attempted to clear unexpected session: " + std::to_string(second->id) + " vs " + std::to_string(first.id)));
    EXPECT_TRUE(rtsp_stream::launch_session_pending());

    EXPECT_FALSE(rtsp_stream::cancel_launch_session_from(boost::asio::ip::make_address("127.0.0.9")));
    EXPECT_TRUE(rtsp_stream::cancel_launch_session_from(boost::asio::ip::make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(rtsp_stream::launch_session_pending());
    EXPECT_TRUE(rtsp_stream::raise_launch_session(second));
    rtsp_stream::clear_launch_session(second->id);
    EXPECT_FALSE(rtsp_stream::launch_session_pending());
  }

  TEST_F(RtspServer, PendingLaunchExpiresAfterThePingTimeout) {
    // A raise while pending neither replaces the record nor restarts its
    // clock: the launch expires one time-out after the first raise, before
    // one time-out has passed since the second. A round that the machine
    // stalled past either mark shows neither and is taken again; a server
    // with either fault fails every round.
    using clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(1000);
    config::stream.ping_timeout = timeout;
    bool judged = false;
    for (int round = 0; round < 5 && !judged; ++round) {
      // A new capture for each round, so a time-out logged in an earlier round cannot satisfy the
      // check below.
      log_capture log;
      // Taken before raise(), so the measured age is never below the launch's real age and a
      // doubtful round is repeated, not judged.
      const auto first_raised = clock::now();
      raise(false);
      // Puts the second raise at about 250 ms. The launch should then expire near 1000 ms, 750 ms
      // after that raise; a restarted clock would give about 1250 ms, a full time-out after it.
      std::this_thread::sleep_for(timeout / 4);
      const auto second_raised = clock::now();
      auto second = make_launch(false);
      const bool taken = rtsp_stream::raise_launch_session(second);
      if (clock::now() - first_raised >= timeout) {
        rtsp_stream::clear_launch_session(second->id);  // the first may have expired already
        ASSERT_TRUE(test_support::eventually([] { return !rtsp_stream::launch_session_pending(); }));
        continue;
      }
      EXPECT_FALSE(taken) << "a raise while pending replaced the record";
      ASSERT_TRUE(test_support::eventually([] { return !rtsp_stream::launch_session_pending(); }));
      EXPECT_TRUE(log.contains("Event timeout: test-client"));
      // False when the expiry was seen too late to tell the two clocks apart; the round is then
      // taken again.
      judged = clock::now() - second_raised < timeout;
    }
    EXPECT_TRUE(judged) << "in no round did the launch expire before a time-out had passed since the second raise";
  }

  TEST_F(RtspServer, ClearingTheLaunchCancelsItsExpiry) {
    config::stream.ping_timeout = std::chrono::milliseconds(300);
    auto &first = raise(false);
    rtsp_stream::clear_launch_session(first.id);
    // A new launch right after must not be taken by the first one's expiry.
    config::stream.ping_timeout = std::chrono::seconds(10);
    auto &next = raise(false);
    // Twice the first launch's time-out, so an expiry that survived the clear would have fired by
    // now, while the second launch still has most of its ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(rtsp_stream::launch_session_pending());
    rtsp_stream::clear_launch_session(next.id);
  }

  TEST_F(RtspServer, SessionCountAndBroadcastShutdown) {
    raise(false);
    ASSERT_EQ(header_lines(round_trip(port(), announce(1, announce_body)).bytes)[0], "RTSP/1.0 200 OK");
    EXPECT_EQ(rtsp_stream::session_count(), 1);
    server_environment::browser_capture_held = true;
    EXPECT_EQ(rtsp_stream::session_count(), 2);
    // Released before the wait below, since a held capture counts as a session and would keep the
    // count above 0.
    server_environment::browser_capture_held = false;

    auto broadcast_shutdown = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");
    broadcast_shutdown->set(true);
    // The next slice of the RTSP thread forgets every session.
    EXPECT_TRUE(test_support::eventually([] { return rtsp_stream::session_count() == 0; }));
    // The event is found by name in the process-wide hub, so it is lowered before later tests
    // start sessions.
    broadcast_shutdown->clear();
  }

  TEST_F(RtspServer, StoppedSessionsAreJoinedAndForgotten) {
    // Set before ANNOUNCE so that the short deadline is in force when the session starts.
    config::stream.ping_timeout = std::chrono::milliseconds(300);
    raise(false);
    ASSERT_EQ(header_lines(round_trip(port(), announce(1, announce_body)).bytes)[0], "RTSP/1.0 200 OK");
    // Without a first ping the session stops at its ping deadline.
    EXPECT_TRUE(test_support::eventually([] { return rtsp_stream::session_count() == 0; }));
    // The stream layer has a count of its own, which must agree that the session has ended.
    EXPECT_EQ(stream::active_session_count.load(), 0);
  }

}  // namespace
