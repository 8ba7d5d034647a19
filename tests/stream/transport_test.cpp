// Sessions on the shared transport over loopback: first pings, control peers,
// control messages and the send threads, with independent clients.
#include "control_client.h"
#include "foundation/wire_bytes.h"
#include "loopback_receiver.h"
#include "stream/broadcast_context.h"
#include "stream/control_codec.h"
#include "stream/control_messages.h"
#include "stream/neighbours.h"
#include "stream/session.h"
#include "stream/session_transport.h"
#include "support/eventually.h"
#include "support/free_ports.h"
#include "support/log_capture.h"
#include "support/log_hold.h"

#include "foundation/config.h"
#include "foundation/process_objects.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>

namespace {

  using namespace std::chrono_literals;
  using bytes = std::vector<std::uint8_t>;
  using udp = boost::asio::ip::udp;
  namespace control = stream::control;

  const std::string key_hex = "00112233445566778899AABBCCDDEEFF";
  const bytes key = [] {
    bytes k;
    for (std::size_t i = 0; i < key_hex.size(); i += 2) k.push_back(static_cast<std::uint8_t>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
    return k;
  }();

  using test_support::eventually;

  class Transport: public ::testing::Test {
  protected:
    void SetUp() override {
      process_mail_hub = safe::make_mail_hub();
      config::host.port = test_support::free_base_port();
      config::host.address_family = "ipv4";
      // No session of these tests may reach its ping deadline, however busy the machine.
      config::stream.ping_timeout = 120s;
      config::audio.stream_audio = false;
      stream::reset_neighbours();
      // The video pipeline of these tests only tells which sessions reached it.
      stream::neighbours().run_session_video = [this](safe::mail_t mail, void *tag, stream::neighbour_services_t::video_packet_queue, video::config_t) {
        {
          std::lock_guard lock {mutex_};
          video_tags_.push_back(tag);
        }
        mail->get_or_create_event<bool>("shutdown")->wait_value();
      };
    }

    void TearDown() override {
      for (auto &session : sessions_) {
        stream::session::request_stop(*session);
        stream::session::join(*session);
      }
      sessions_.clear();
      stream::reset_neighbours();
    }

    stream::session_t &launch(stream::session_config_t config = {}) {
      std::map<std::string, std::string> query {{"rikey", key_hex}, {"rikeyid", "16909060"}};
      auto record = rtsp_stream::build_launch_session(false, rtsp_stream::query_lookup(query));
      if (config.packetsize == 0) config.packetsize = 1024;
      config.audio.packet_duration = 5;
      auto session = stream::session::create(config, *record);
      EXPECT_EQ(stream::session::launch(*session, "127.0.0.1"), 0);
      sessions_.push_back(session);
      return *session;
    }

    void end(stream::session_t &session) {
      stream::session::request_stop(session);
      stream::session::join(session);
      std::erase_if(sessions_, [&](const auto &s) { return s.get() == &session; });
    }

    static std::uint16_t port(int offset) { return static_cast<std::uint16_t>(config::host.port + offset); }

    void ping(udp::socket &from, int offset, const std::string &datagram) {
      from.send_to(boost::asio::buffer(datagram), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port(offset)));
    }

    // Clients ping until they are heard: the session may not be waiting yet.
    template <class Predicate>
    bool ping_until(udp::socket &from, int offset, const std::string &datagram, Predicate heard) {
      return eventually([&] {
        ping(from, offset, datagram);
        std::this_thread::sleep_for(20ms);
        return heard();
      });
    }

    bool reached_video(void *tag) {
      std::lock_guard lock {mutex_};
      return std::find(video_tags_.begin(), video_tags_.end(), tag) != video_tags_.end();
    }

    // Captures from now on, until the fixture goes: the sessions' threads log
    // until TearDown has ended them.
    log_capture &capture_log() { return captures_.emplace_back(); }

    std::deque<log_capture> captures_;  // first, so that it goes last
    std::vector<stream::session_ptr> sessions_;
    std::mutex mutex_;
    std::vector<void *> video_tags_;
  };

  TEST_F(Transport, AControlThreadStartedBeforeTheFirstSessionStillServesIt) {
    // No application runs: the control thread must not give up on an empty list.
    auto early = stream::acquire_broadcast();
    ASSERT_TRUE(early);
    std::this_thread::sleep_for(500ms);

    auto &log = capture_log();
    stream::session_config_t config;
    config.ml_feature_flags = 0x02;
    auto &session = launch(config);
    test_support::control_client client(port(10));
    ASSERT_TRUE(client.connect(session.control_connect_data));
    client.send(control::message(control::IDX_REQUEST_IDR_FRAME, {}));
    EXPECT_TRUE(eventually([&] { return session.idr_event->is_set(); }));
    EXPECT_TRUE(log.contains("CLIENT CONNECTED"));
    EXPECT_FALSE(log.contains("Process terminated")) << log.text();
  }

  TEST_F(Transport, ATransportClosedAsSoonAsItOpensEndsEveryThread) {
    // Its threads may not have started when the close comes: each must still
    // see the close. A thread that missed it would keep the close waiting
    // for ever.
    for (int round = 0; round < 100; ++round) {
      auto handle = stream::acquire_broadcast();
      ASSERT_TRUE(handle) << round;
    }
  }

  TEST_F(Transport, AClosingTransportLetsTheReceiveThreadFinishWithItsSocketsFirst) {
    // The receive thread re-arms its socket at the end of every datagram it
    // handles. Here it is held in the middle of one while the close goes on
    // to its first wait: sockets closed before that wait would be closed under
    // the thread still using them, which the thread sanitizer reports.
    boost::asio::io_context io;
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    log_hold hold {"Recv: ", "Waiting for main listening thread to end..."};
    {
      auto handle = stream::acquire_broadcast();
      ASSERT_TRUE(handle);
      ping(client, 9, "PING");
      ASSERT_TRUE(hold.wait_held());
    }
  }

  TEST_F(Transport, FirstPingsAreMatchedByPayloadOrAddress) {
    stream::session_config_t by_payload;
    by_payload.ml_feature_flags = 0x02;
    auto &session = launch(by_payload);
    boost::asio::io_context io;
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));

    std::this_thread::sleep_for(300ms);  // time for the session to start waiting
    ping(client, 9, "PING");                                   // an address ping, not for this client
    ping(client, 9, session.video_ping_payload + "123");       // 19 bytes: too short to be a ping
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(reached_video(session.packet_owner));
    ASSERT_TRUE(ping_until(client, 9, session.video_ping_payload + "ABCD", [&] { return reached_video(session.packet_owner); }));
    EXPECT_EQ(session.video_peer, client.local_endpoint());

    stream::session_config_t by_address;
    auto &legacy = launch(by_address);
    udp::socket legacy_client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(ping_until(legacy_client, 9, "PING", [&] { return reached_video(legacy.packet_owner); }));
    EXPECT_EQ(legacy.video_peer, legacy_client.local_endpoint());
  }

  TEST_F(Transport, ControlPeersThatMatchNoWaitingSessionAreRefused) {
    stream::session_config_t config;
    config.ml_feature_flags = 0x02;
    auto &session = launch(config);
    auto &log = capture_log();

    test_support::control_client stranger(port(10));
    stranger.connect(session.control_connect_data + 1);
    stranger.receive(300ms);
    EXPECT_TRUE(stranger.disconnected);
    EXPECT_TRUE(log.contains("Rejected connection from [127.0.0.1]: it's not properly set up"));

    test_support::control_client client(port(10));
    ASSERT_TRUE(client.connect(session.control_connect_data));
    client.receive(200ms);
    EXPECT_FALSE(client.disconnected);
    // The session is bound: the same connect data from another peer finds no session.
    test_support::control_client second(port(10));
    second.connect(session.control_connect_data);
    second.receive(300ms);
    EXPECT_TRUE(second.disconnected);
  }

  TEST_F(Transport, PacketsOfAnEndedSessionReachNobody) {
    auto hold = stream::acquire_broadcast();  // keeps the transport up between the sessions
    boost::asio::io_context io;
    auto &first = launch();
    void *stale_tag = first.packet_owner;
    end(first);

    auto &started = capture_log();
    auto &second = launch();
    test_support::loopback_pair client;
    udp::socket &pinger = client.receiver;  // the second session's client pings and receives on one socket
    ASSERT_TRUE(ping_until(pinger, 9, "PING", [&] { return reached_video(second.packet_owner); }));
    ASSERT_TRUE(ping_until(pinger, 11, "PING", [&] { return started.contains("Start capturing Audio"); }));

    auto &log = capture_log();
    auto video = stream::video_packets(process_mail_hub);
    auto audio = stream::audio_packets(process_mail_hub);
    auto stale_frame = std::make_unique<video::packet_raw_generic>(bytes(100, 1), 1, true);
    stale_frame->channel_data = stale_tag;
    video->push(std::move(stale_frame));
    util::buffer_t<std::uint8_t> stale_sound(40);
    audio->push(stale_tag, std::move(stale_sound));
    EXPECT_TRUE(client.receive(1, 300ms).empty());
    EXPECT_TRUE(eventually([&] { return log.contains("Dropping a video packet of a session that has ended"); }));
    EXPECT_TRUE(eventually([&] { return log.contains("Dropping an audio packet of a session that has ended"); }));

    auto frame = std::make_unique<video::packet_raw_generic>(bytes(100, 2), 2, true);
    frame->channel_data = second.packet_owner;
    video->push(std::move(frame));
    // A busy machine may hold the send thread for seconds; the read ends as soon as both are in.
    EXPECT_EQ(client.receive(2, 60s).size(), 2u);  // one data shard, one parity shard
  }

  TEST_F(Transport, ASessionLaunchedAsTheLastOneEndsIsNotEndedWithIt) {
    // No application runs, so the end of the only session ends the stream.
    // The control thread asks for the application between the pass that
    // found no session left and the end of the stream: a session launched
    // right then is what a client that reconnects at once would start.
    // The hook's state outlives the test body: the control thread may call
    // the hook until the transport closes.
    struct hook_state {
      std::thread::id test_thread = std::this_thread::get_id();
      std::atomic<bool> first_ended {false};
      std::atomic<stream::session_t *> second {nullptr};
    };
    auto state = std::make_shared<hook_state>();
    stream::neighbours().running_app_id = [this, state] {
      if (std::this_thread::get_id() != state->test_thread && state->first_ended && !state->second) {
        state->second = &launch();
      }
      return 0;
    };
    auto hold = stream::acquire_broadcast();
    auto &first = launch();
    stream::session::request_stop(first);
    state->first_ended = true;
    stream::session::join(first);
    ASSERT_TRUE(eventually([&] { return state->second.load() != nullptr; }));
    auto &second = *state->second.load();
    std::erase_if(sessions_, [&](const auto &s) { return s.get() == &first; });

    boost::asio::io_context io;
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(ping_until(client, 9, "PING", [&] { return reached_video(second.packet_owner); }));
    EXPECT_EQ(stream::session::state(second), stream::session_state_e::RUNNING);
    EXPECT_FALSE(second.shutdown_event->peek());
  }

  TEST_F(Transport, EncryptedControlStreamWrapsEveryMessage) {
    stream::session_config_t config;
    config.ml_feature_flags = 0x02;
    config.control_protocol_type = 13;
    config.encryption_flags_enabled = stream::encryption::control;
    auto &session = launch(config);
    test_support::control_client client(port(10));
    ASSERT_TRUE(client.connect(session.control_connect_data));

    auto &log = capture_log();
    client.send(control::message(control::IDX_REQUEST_IDR_FRAME, {}));
    EXPECT_TRUE(eventually([&] { return log.contains("Dropping unencrypted message on encrypted control stream: 0302"); }));
    EXPECT_FALSE(session.idr_event->is_set());

    crypto::aes_gcm_context client_cipher(key, false);
    crypto::iv_t iv;
    control::fill_wrapper_iv(iv, 9, true, control::direction::client_to_host);
    const auto inner = control::message(control::IDX_REQUEST_IDR_FRAME, {});
    bytes sealed(16 + inner.size());
    client_cipher.encrypt_tagged({reinterpret_cast<const char *>(inner.data()), inner.size()}, sealed.data(), iv);
    bytes wrapper(8 + sealed.size());
    byte_order::store_le16(wrapper.data(), control::IDX_ENCRYPTED);
    byte_order::store_le16(wrapper.data() + 2, static_cast<std::uint16_t>(4 + sealed.size()));
    byte_order::store_le32(wrapper.data() + 4, 9);
    std::copy(sealed.begin(), sealed.end(), wrapper.begin() + 8);
    client.send(wrapper);
    EXPECT_TRUE(eventually([&] { return session.idr_event->is_set(); }));

    // Host messages: feedback, HDR and, when the session stops, the termination.
    session.feedback_queue->push(platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xABCD));
    session.hdr_event->set(std::make_unique<video::hdr_info_raw_t>(true));
    auto received = client.receive(1s);
    stream::session::request_stop(session);
    for (auto more = client.receive(2s); !more.empty(); more = client.receive(300ms)) {
      received.insert(received.end(), more.begin(), more.end());
    }
    ASSERT_EQ(received.size(), 3u);
    std::vector<bytes> opened;
    crypto::aes_gcm_context opener(key, false);
    for (std::uint32_t q = 0; q < received.size(); ++q) {
      const auto &w = received[q];
      ASSERT_GE(w.size(), 24u);
      EXPECT_EQ(byte_order::load_le16(w.data()), 0x0001);
      EXPECT_EQ(byte_order::load_le32(w.data() + 4), q);
      control::fill_wrapper_iv(iv, q, true, control::direction::host_to_client);
      bytes plaintext;
      ASSERT_EQ(opener.decrypt({reinterpret_cast<const char *>(w.data() + 8), w.size() - 8}, plaintext, iv), 0);
      opened.push_back(plaintext);
    }
    EXPECT_EQ(opened[0], (bytes {0x0B, 0x01, 0x0A, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x02, 0x00, 0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(byte_order::load_le16(opened[1].data()), 0x010E);
    EXPECT_EQ(opened[2], control::termination_message());
    EXPECT_TRUE(client.disconnected);
  }

  TEST_F(Transport, ClientsKnownByTheirAddressAreFoundOnADualStackTransportToo) {
    // A dual-stack socket sees an IPv4 client as ::ffff:a.b.c.d; the launch names it a.b.c.d.
    for (const char *family : {"ipv4", "both"}) {
      SCOPED_TRACE(family);
      config::host.address_family = family;
      auto &session = launch();
      test_support::control_client client(port(10));
      ASSERT_TRUE(client.connect(12345));
      client.receive(200ms);
      EXPECT_FALSE(client.disconnected);
      boost::asio::io_context io;
      udp::socket pinger(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(ping_until(pinger, 9, "PING", [&] { return reached_video(session.packet_owner); }));
      end(session);  // the transport closes; the next one opens for the other family
    }
  }

  TEST_F(Transport, TheLastSessionRestoresItsTrafficClassBeforeTheSocketsClose) {
    stream::session_config_t config;
    config.video_qos_type = 1;
    config.audio_qos_type = 1;
    auto &session = launch(config);
    auto &log = capture_log();
    boost::asio::io_context io;
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(ping_until(client, 9, "PING", [&] { return reached_video(session.packet_owner); }));
    ASSERT_TRUE(ping_until(client, 11, "PING", [&] { return log.contains("Start capturing Audio"); }));
    end(session);  // the last hold on the transport: its sockets close
    EXPECT_FALSE(log.contains("Failed to reset option")) << log.text();
  }

  TEST(ControlSend, AMessageWhoseEncryptionFailsIsNotSent) {
    std::map<std::string, std::string> query {{"rikey", key_hex}, {"rikeyid", "1"}};
    auto record = rtsp_stream::build_launch_session(false, rtsp_stream::query_lookup(query));
    stream::session_config_t config;
    config.control_protocol_type = 13;
    auto session = stream::session::create(config, *record);
    session->control_cipher.emplace(bytes(3, 0), false);  // every operation of this cipher fails
    // Never touched: the message is refused before anything reaches the transport.
    session->control_peer = reinterpret_cast<rudp_peer *>(0x1);
    log_capture log;
    EXPECT_EQ(stream::send_gamepad_feedback(*session, platf::gamepad_feedback_msg_t::make_rumble(0, 1, 1)), -1);
    EXPECT_EQ(stream::send_hdr_mode(*session, video::hdr_info_raw_t {false}), -1);
    EXPECT_EQ(log.count("Couldn't encrypt control data"), 2);
    session->control_peer = nullptr;
  }

}  // namespace
