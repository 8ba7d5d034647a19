#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "stream/neighbours.h"
#include "stream/session.h"
#include "support/eventually.h"
#include "support/free_ports.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace {

  using namespace std::chrono_literals;
  using stream::session_state_e;

  rtsp_stream::launch_session_ptr launch_record() {
    std::map<std::string, std::string> query {{"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "258"}};
    return rtsp_stream::build_launch_session(false, rtsp_stream::query_lookup(query));
  }

  // Counts the work done at the end of the last stream.
  struct end_of_stream_calls {
    int paused = 0;
    std::string paused_app;
    int companion_stops = 0;
    int platform_hooks = 0;
  };

  class StreamSession: public ::testing::Test {
  protected:
    void SetUp() override {
      config::stream.ping_timeout = 120s;  // never reached, however busy the machine
      config::host.port = test_support::free_base_port();
      config::audio.stream_audio = false;
      if (!process_mail_hub) {
        process_mail_hub = safe::make_mail_hub();
      }
      auto &services = stream::neighbours();
      services.notify_stream_paused = [this](const std::string &name) {
        ++calls.paused;
        calls.paused_app = name;
      };
      services.stop_voice_companion = [this] { ++calls.companion_stops; };
      services.on_stream_stopped = [this] { ++calls.platform_hooks; };
    }

    void TearDown() override { stream::reset_neighbours(); }

    stream::session_ptr started(stream::session_config_t config = {}) {
      auto launch = launch_record();
      auto session = stream::session::create(config, *launch);
      EXPECT_EQ(stream::session::launch(*session, "127.0.0.1"), 0);
      return session;
    }

    end_of_stream_calls calls;
  };

  TEST_F(StreamSession, CreateCopiesTheLaunchAndMakesTheCiphers) {
    auto launch = launch_record();
    stream::session_config_t config;
    auto clear_video = stream::session::create(config, *launch);
    EXPECT_EQ(clear_video->launch_session_id, launch->id);
    EXPECT_EQ(clear_video->video_ping_payload, launch->ping_payload);
    EXPECT_EQ(clear_video->audio_ping_payload, launch->ping_payload);
    EXPECT_EQ(clear_video->control_connect_data, launch->control_connect_data);
    EXPECT_EQ(clear_video->input_iv, launch->aes_iv);
    EXPECT_EQ(clear_video->audio_key_id, 258u);
    EXPECT_TRUE(clear_video->control_cipher);
    EXPECT_TRUE(clear_video->audio_cipher);
    EXPECT_FALSE(clear_video->video_cipher);
    EXPECT_EQ(stream::session::state(*clear_video), session_state_e::STOPPED);

    config.encryption_flags_enabled = stream::encryption::video;
    EXPECT_TRUE(stream::session::create(config, *launch)->video_cipher);
  }

  TEST_F(StreamSession, StopDuringTheStartWaitsForIt) {
    auto session = stream::session::create({}, *launch_record());
    session->state = static_cast<int>(session_state_e::STARTING);
    auto stopper = std::async(std::launch::async, [&] { stream::session::request_stop(*session); });
    EXPECT_EQ(stopper.wait_for(50ms), std::future_status::timeout);
    session->state = static_cast<int>(session_state_e::RUNNING);
    stopper.get();
    EXPECT_EQ(stream::session::state(*session), session_state_e::STOPPING);
    EXPECT_TRUE(session->shutdown_event->is_set());
  }

  TEST_F(StreamSession, OnlyTheFirstStopHasAnEffect) {
    auto session = stream::session::create({}, *launch_record());
    stream::session::request_stop(*session);  // never started: nothing to stop
    EXPECT_FALSE(session->shutdown_event->is_set());

    session->state = static_cast<int>(session_state_e::RUNNING);
    stream::session::request_stop(*session);
    EXPECT_TRUE(session->shutdown_event->is_set());
    session->shutdown_event->clear();
    stream::session::request_stop(*session);
    EXPECT_FALSE(session->shutdown_event->is_set());
  }

  TEST_F(StreamSession, OnlyTheLastJoinEndsTheStream) {
    stream::neighbours().running_app_id = [] { return 0; };
    auto first = started();
    auto second = started();
    EXPECT_EQ(stream::active_session_count.load(), 2);

    stream::session::request_stop(*first);
    stream::session::join(*first);
    EXPECT_EQ(calls.platform_hooks, 0);
    EXPECT_EQ(calls.companion_stops, 0);

    log_capture log;
    stream::session::request_stop(*second);
    stream::session::join(*second);
    EXPECT_EQ(stream::active_session_count.load(), 0);
    EXPECT_EQ(calls.platform_hooks, 1);
    // Stopped once, before the join, because it was the last session then.
    EXPECT_EQ(calls.companion_stops, 1);
    EXPECT_EQ(calls.paused, 0);
    EXPECT_TRUE(log.contains("Session stop: stopping Sonobus before join (last session)."));
    EXPECT_TRUE(log.contains("Session stop: control ended."));
  }

  TEST_F(StreamSession, LastJoinWithTheApplicationRunningPausesIt) {
    stream::neighbours().running_app_id = [] { return 5; };
    stream::neighbours().running_app_name = [] { return std::string {"Desktop"}; };
    auto session = started();
    stream::session::request_stop(*session);
    stream::session::join(*session);
    EXPECT_EQ(calls.paused, 1);
    EXPECT_EQ(calls.paused_app, "Desktop");
  }

  TEST_F(StreamSession, WithoutAFirstPingTheSessionStopsAtItsDeadline) {
    config::stream.ping_timeout = 100ms;
    auto session = started();
    EXPECT_TRUE(test_support::eventually([&] { return stream::session::state(*session) == session_state_e::STOPPING; }));
    stream::session::join(*session);
    EXPECT_EQ(stream::active_session_count.load(), 0);
  }

}  // namespace
