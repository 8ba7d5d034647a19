// One browser session end to end through the hosting service, with the
// video pipeline played by the test: the "ready" record, media forwarding
// with its key-frame discipline and time base, key-frame and bitrate
// requests, the HDR refusal, control messages, browser input reaching the
// input layer, the ways a session ends and what it leaves of the display.
#include "service_fixture.h"

#include "browser/bridge_tokens.h"
#include "display/display_session.h"
#include "display/test_settings_manager.h"
#include "platform/gamepad_feedback.h"
#include "support/test_encoder_probe.h"
#include "video/encode_loop.h"
#include "video/probe_test_seam.h"
#include "video/stream_records.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>

namespace {

  using namespace std::chrono_literals;

  using nlohmann::json;
  using bridge_test::bridge_connection;
  using bridge_test::media_record;
  using clock = std::chrono::steady_clock;

  // The video pipeline as the session sees it: posts the display's HDR
  // state, then pushes the frames it is given one at a time (each once the
  // session took the one before), and notes the session's requests.
  struct fake_pipeline {
    // Held by run() for each pass and by the tests while they queue work or read the notes, since
    // run() is called by the session and not by the test.
    std::mutex mutex;
    std::deque<video::packet_t> frames;
    std::deque<platf::gamepad_feedback_msg_t> feedback;
    std::vector<clock::time_point> key_frame_requests;
    std::vector<video::browser_quality_t> quality_requests;
    // Set by a test to play the encoder's answer to a quality request. run() posts it once and
    // empties it.
    std::optional<video::browser_quality_t> apply;
    bool hdr_display = false;
    video::config_t config;

    // Both sides find the events by name in the session's mail, so these names must match the ones
    // the session uses. The call returns only when "shutdown" is set, one pass per millisecond
    // until then.
    void run(safe::mail_t mail, const std::shared_ptr<safe::queue_t<video::packet_t>> &packets, video::config_t given) {
      auto shutdown = mail->get_or_create_event<bool>("shutdown");
      auto idr = mail->get_or_create_event<bool>("idr");
      auto hdr = mail->get_or_create_event<video::hdr_info_t>("hdr");
      auto quality = mail->get_or_create_event<video::browser_quality_t>("browser_bitrate");
      auto applied = mail->get_or_create_event<video::browser_quality_t>("browser_bitrate_applied");
      auto pads = mail->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
      {
        // The configuration and the HDR state are published before the loop starts, so the session
        // can learn of an HDR display before it is handed a first frame.
        std::lock_guard lock {mutex};
        config = given;
        auto info = std::make_unique<video::hdr_info_raw_t>();
        info->enabled = hdr_display;
        hdr->set(std::move(info));
      }
      while (!shutdown->peek()) {
        {
          std::lock_guard lock {mutex};
          // Requests raised between two passes are noted as one. The time stored is when the pass
          // saw the request, which is later than when it was made.
          if (idr->peek()) {
            idr->clear();
            key_frame_requests.push_back(clock::now());
          }
          // A wait of zero keeps the pass from blocking while it holds the mutex.
          if (auto request = quality->take(0ms)) {
            quality_requests.push_back(*request);
          }
          if (apply) {
            applied->set(*apply);
            apply.reset();
          }
          // The next frame goes in only when the queue is empty, which keeps the order and stops a
          // prepared list of frames from piling up in the session's queue.
          if (!frames.empty() && !packets->has_items()) {
            packets->push(std::move(frames.front()));
            frames.pop_front();
          }
          while (!feedback.empty()) {
            pads->push(feedback.front());
            feedback.pop_front();
          }
        }
        // The sleep is outside the lock so that a test can get at the fields between passes.
        std::this_thread::sleep_for(1ms);
      }
    }

    // May be called before the session exists; the frames wait here until run() delivers them.
    // Without `captured` the packet carries no capture time, and the session has to supply one
    // itself.
    void add_frame(std::int64_t index, bool key, std::vector<std::uint8_t> bytes,
                   std::optional<clock::time_point> captured = std::nullopt, video::replacement_list_t replacements = {}) {
      auto packet = std::make_unique<video::packet_raw_generic>(std::move(bytes), index, key);
      packet->frame_timestamp = captured;
      packet->owned_replacements = std::move(replacements);
      std::lock_guard lock {mutex};
      frames.push_back(std::move(packet));
    }

    // The configuration the session started the pipeline with; the video
    // thread may still be on its way there when "ready" arrives.
    std::optional<video::config_t> started_config() {
      // `browser_stream` tells a configuration that run() has stored from the default one. The
      // result is a copy made under the lock, or empty after 20 seconds.
      const auto deadline = clock::now() + 20s;
      while (clock::now() < deadline) {
        {
          std::lock_guard lock {mutex};
          if (config.browser_stream) {
            return config;
          }
        }
        std::this_thread::sleep_for(5ms);
      }
      return std::nullopt;
    }

    std::size_t key_frame_request_count() {
      std::lock_guard lock {mutex};
      return key_frame_requests.size();
    }
  };

  // Replaces the session's neighbours, video and input, with functions that record what they are
  // given, then drives the real service over the bridge port.
  class BrowserSession: public bridge_test::service_fixture {
  protected:
    void SetUp() override {
      service_fixture::SetUp();
      // With audio off no audio records mix with the video and control records, and "ready"
      // reports the source as "disabled".
      config::audio.stream_audio = false;
      // This must be a reference: the session looks at the shared object, and changes to a copy
      // would not reach it.
      auto &services = stream::neighbours();
      services.run_session_video = [this](safe::mail_t mail, void *, stream::neighbour_services_t::video_packet_queue packets,
                                          video::config_t config) { pipeline_.run(std::move(mail), packets, config); };
      // The session needs a handle that is not null. The pointer is not a real object, so the
      // deleter does nothing and the two functions below ignore the argument.
      services.alloc_input = [](const safe::mail_t &) { return std::shared_ptr<input::input_t>(reinterpret_cast<input::input_t *>(1), [](auto *) {}); };
      services.enqueue_input_packet = [this](const std::shared_ptr<input::input_t> &, std::vector<std::uint8_t> packet) {
        std::lock_guard lock {input_mutex_};
        input_packets_.push_back(std::move(packet));
      };
      services.reset_input = [this](const std::shared_ptr<input::input_t> &) {
        std::lock_guard lock {input_mutex_};
        ++input_resets_;
      };
      // Comes last, so that the replaced functions are in place before the service can start a
      // session.
      start_hosting();
    }

    // `changes` overrides single fields of a request that would be accepted as it stands; for
    // example {"app", 5} replaces the desktop and keeps the rest.
    json start_request(json changes = json::object()) {
      json request {{"op", "start"}, {"token", token_}, {"app", desktop_id_}, {"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 8000}};
      // update() throws when it is given null instead of an object.
      if (!changes.is_null()) {  // a bare {} argument arrives as null
        request.update(changes);
      }
      return request;
    }

    // Sign-in, start and attach; the session channel once "ready" arrived.
    std::unique_ptr<bridge_connection> attach(json start_changes = json::object(), json *ready = nullptr) {
      // The token is kept for the whole test, so a test that attaches several times signs in once
      // and does not run into the spacing of sign-ins.
      if (token_.empty()) {
        token_ = sign_in();
      }
      auto started = exchange(start_request(std::move(start_changes)));
      EXPECT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no reply");
      auto channel = std::make_unique<bridge_connection>(port_);
      // The ticket from the start reply is what ties this second connection to the prepared
      // session. After the json reply the channel carries media records only.
      channel->send({{"op", "attach"}, {"ticket", started ? started->value("ticket", "") : ""}});
      EXPECT_EQ(channel->receive_json(), json({{"ok", true}}));
      // The first record is consumed here whether or not the caller wants it, so next_control()
      // later returns what follows "ready". Tests in which preparation fails open the channel
      // themselves, because their first record is an error.
      auto first = channel->receive_media();
      EXPECT_TRUE(first);
      if (first && ready) {
        *ready = first->control();
      }
      return channel;
    }

    // The next control record, skipping media.
    std::optional<json> next_control(const bridge_connection &channel) {
      // Blocks until a control record (kind 3) arrives, and returns empty once the channel yields
      // no more records.
      while (auto record = channel.receive_media()) {
        if (record->kind == 3) {
          return record->control();
        }
      }
      return std::nullopt;
    }

    // Control records are skipped, so a session that ended with an error shows up here as an empty
    // result and not as the error's text.
    std::optional<media_record> next_video(const bridge_connection &channel) {
      while (auto record = channel.receive_media()) {
        if (record->kind == 1) {
          return record;
        }
      }
      return std::nullopt;
    }

    // The session frees the capture some time after it closes the channel, so this polls. Tests
    // wait for it before they start the next session or count what the last one left behind.
    bool reservation_freed() {
      const auto deadline = clock::now() + 20s;
      while (browser::capture_held()) {
        if (clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(5ms);
      }
      return true;
    }

    // Returns a copy, so the caller can index it while the session goes on adding packets.
    std::vector<std::vector<std::uint8_t>> input_packets() {
      std::lock_guard lock {input_mutex_};
      return input_packets_;
    }

    // The functions installed by SetUp() capture `this` and use these members. TearDown() of the
    // service fixture drops the hosting before the members are destroyed.
    fake_pipeline pipeline_;
    std::string token_;
    // Guards the two members below, which the session's calls change while the test looks on.
    std::mutex input_mutex_;
    std::vector<std::vector<std::uint8_t>> input_packets_;
    int input_resets_ = 0;
  };

  std::vector<std::uint8_t> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
  }

  // The display as a settings manager of the test's own sees it. Verify-only
  // makes every session configure the display (and so revert it perhaps);
  // no revert delay makes a revert run inside the call that asks for it.
  struct display_watch {
    // The configuration must be set first, because init() is given config::video. The script is
    // shared with the settings manager, which notes each applied configuration and each revert in
    // it.
    explicit display_watch(const std::filesystem::path &state_file) {
      config::video.output_name = "DP-1";
      config::video.dd_configuration_option = 1;
      config::video.dd_config_revert_delay = 0ms;
      session = display_device::init(state_file, config::video, test_support::test_manager_factory(script));
      forget();  // the start-up revert
    }

    // Starts the counts again at zero, so that a row of a table sees only its own session.
    void forget() {
      std::lock_guard lock {script->mutex};
      script->applied.clear();
      script->reverts.clear();
    }

    std::size_t configured() {
      std::lock_guard lock {script->mutex};
      return script->applied.size();
    }

    std::size_t reverted() {
      std::lock_guard lock {script->mutex};
      return script->reverts.size();
    }

    std::shared_ptr<test_support::manager_script> script = std::make_shared<test_support::manager_script>();
    std::unique_ptr<platf::deinit_t> session;
  };

  // The condition runs on the caller's thread and takes whatever locks it needs, so the caller
  // must not hold the pipeline's mutex while it waits. Returns false after 20 seconds.
  bool wait_for(const std::function<bool()> &condition) {
    const auto deadline = clock::now() + 20s;
    while (!condition()) {
      if (clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

}  // namespace

TEST_F(BrowserSession, ReadyRecordThenStopEndsQuietly) {
  json ready;
  auto channel = attach({}, &ready);
  // The whole record is compared, so a field that is added, dropped or renamed fails the test.
  EXPECT_EQ(ready, json({
                     {"type", "ready"},
                     {"protocol", 1},
                     {"width", 1280},
                     {"height", 720},
                     {"fps", 30},
                     {"bitrate", 8000},
                     {"codec", "h264"},
                     {"videoProfile", "h264-high"},
                     {"bitDepth", 8},
                     {"presentation", "sdr"},
                     {"adaptiveBitrate", false},
                     {"requestedBitrate", 8000},
                     {"requestedWidth", 1280},
                     {"requestedHeight", 720},
                     {"audio", false},
                     {"audioSource", "disabled"},
                     {"audioBitrate", 512000},
                     {"sampleRate", 48000},
                     {"channels", 2},
                     {"audioDuration", 5000},
                     {"clipboardProtocol", 0},
                   }));
  // Fetched through the waiting helper, since "ready" can arrive before run() has stored its
  // configuration.
  const auto config = pipeline_.started_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bitrate, 8000);
  EXPECT_EQ(config->slices_per_frame, 1);
  EXPECT_EQ(config->num_ref_frames, 1);
  EXPECT_EQ(config->encoder_csc_mode, 2);
  // A second attach while this one runs is refused.
  EXPECT_EQ(exchange({{"op", "attach"}, {"ticket", control().ticket}}),
            json({{"ok", false}, {"error", "Invalid browser request"}, {"code", 400}}));

  // A requested stop must not look like a failure: media may still arrive, but any control record
  // after this fails the loop below.
  channel->send({{"op", "stop"}});
  // Closed without an error record.
  while (auto record = channel->receive_media()) {
    EXPECT_NE(record->kind, 3) << record->control().dump();
  }
  EXPECT_TRUE(reservation_freed());
  EXPECT_TRUE(browser::capture_release_requested());
  // The input is reset once for the session, not once for every path that leads to its end.
  EXPECT_EQ(input_resets_, 1);
}

// Frames 2, 3 and 7 get through. Frame 1 comes before any key frame. Frame 5 shows that 4 is
// missing, so it is dropped, and so is 6, although it follows 5 directly; only key frame 7 ends
// the wait.
TEST_F(BrowserSession, VideoWaitsForKeyFramesAndKeepsItsTimeBase) {
  // Only the first match in the payload is replaced, so the second "SPS-old" stays. The entry with
  // an empty search text is skipped, and "never" must not appear. The replacement is one byte
  // longer, so the payload also has to grow.
  const video::replacement_list_t replacements {{bytes_of("SPS-old"), bytes_of("SPS-new!")}, {{}, bytes_of("never")}};
  pipeline_.add_frame(1, false, bytes_of("dropped-before-any-key"));
  // Captured 10 seconds before the session: the time is unsigned, so it has to stop at 0 instead
  // of going below.
  pipeline_.add_frame(2, true, bytes_of("key:SPS-old|SPS-old"), clock::now() - 10s, replacements);
  pipeline_.add_frame(3, false, bytes_of("delta-3"));
  pipeline_.add_frame(5, false, bytes_of("lost-4-before"));
  pipeline_.add_frame(6, false, bytes_of("still-waiting"));
  pipeline_.add_frame(7, true, bytes_of("key-7"), clock::now() + 1h);
  auto channel = attach();

  auto key = next_video(*channel);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, 2U);
  EXPECT_EQ(key->flags, 1);
  EXPECT_EQ(std::string(key->payload.begin(), key->payload.end()), "key:SPS-new!|SPS-old");
  EXPECT_EQ(key->time, 0U);  // captured before the session began

  auto delta = next_video(*channel);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->id, 3U);
  EXPECT_EQ(delta->flags, 0);
  EXPECT_GT(delta->time, 0U);  // no capture time: the pass's time

  auto next_key = next_video(*channel);
  ASSERT_TRUE(next_key);
  EXPECT_EQ(next_key->id, 7U);
  EXPECT_EQ(next_key->flags, 1);
  // Times are microseconds since the session began. The frame is stamped one hour after a moment
  // shortly before that, so its time is a little under 3'600'000'000; the bound leaves one second
  // for the start.
  EXPECT_GE(next_key->time, 3'599'000'000ULL);
  // Both waits for a key frame asked the encoder for one.
  EXPECT_TRUE(wait_for([&] { return pipeline_.key_frame_request_count() >= 2; }));
  channel->send({{"op", "stop"}});
}

TEST_F(BrowserSession, KeyFrameRequestsAreSpaced) {
  auto channel = attach();
  // The session cannot have asked before this moment; the pipeline notes a
  // request only some time after it was made, so this is the bound to use.
  const auto first_sent = clock::now();
  channel->send({{"op", "keyframe"}});
  // Waits until the first request is noted, as otherwise run() could see it together with the next
  // ones and count them as one.
  ASSERT_TRUE(wait_for([&] { return pipeline_.key_frame_request_count() == 1; }));
  channel->send({{"op", "keyframe"}});
  // Two requests in quick succession fall within the spacing. They lead to a second note, which
  // must not come sooner than 200 ms after the first was sent.
  channel->send({{"op", "keyframe"}});
  ASSERT_TRUE(wait_for([&] { return pipeline_.key_frame_request_count() == 2; }));
  // run() may still add to the vector, so it is read under the lock.
  std::lock_guard lock {pipeline_.mutex};
  EXPECT_GE(pipeline_.key_frame_requests[1] - first_sent, 200ms);
}

// The key frame is ready to be sent, yet the record right after "ready" has to be the error, which
// shows that no video went out first. The display state is set before attach() because run() reads
// it once, at its start.
TEST_F(BrowserSession, HdrDisplayEndsTheSessionBeforeAnyMedia) {
  pipeline_.hdr_display = true;
  pipeline_.add_frame(1, true, bytes_of("key"));
  auto channel = attach();
  auto record = channel->receive_media();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->kind, 3);
  EXPECT_EQ(record->control(), json({{"type", "error"},
                                     {"code", "profile-unsupported"},
                                     {"videoProfile", "h264-high"},
                                     {"error", "The capture display is HDR; this browser canvas requires an 8-bit SDR stream"}}));
  EXPECT_TRUE(channel->closed_by_host());
  EXPECT_TRUE(reservation_freed());
}

TEST_F(BrowserSession, PingPongAndMessagesThatEndTheSession) {
  // The first three texts come from the json library and reach the browser unchanged. In the last
  // row key 0 is out of range too, but the empty pad list is reported, because the shape of a
  // snapshot is checked before its key codes.
  const struct {
    json message;
    std::string error;  // the final error record's text
  } endings[] = {
    {{{"op", "ping"}, {"sent", "x"}}, "[json.exception.type_error.302] type must be number, but is string"},
    {{{"sent", 1}}, "[json.exception.out_of_range.403] key 'op' not found"},
    {json::array(), "[json.exception.type_error.304] cannot use at() with array"},
    {{{"op", "buttons"}, {"seq", 1}, {"keys", {0}}, {"mouse", 0}, {"pads", json::array()}}, "Invalid input state"},
  };
  // Each message ends its session, so each row attaches anew and waits at the end for the capture
  // to be free.
  for (const auto &c : endings) {
    auto channel = attach();
    channel->send({{"op", "ping"}, {"sent", 12.5}});
    EXPECT_EQ(next_control(*channel), json({{"type", "pong"}, {"sent", 12.5}}));
    // Without "sent" the reply carries 0.
    channel->send({{"op", "ping"}});
    EXPECT_EQ(next_control(*channel), json({{"type", "pong"}, {"sent", 0.0}}));
    // Its "sent" is a string, which would end the session under a known op. No reply comes either,
    // so the next control record belongs to the row's message.
    channel->send({{"op", "Ping"}, {"sent", "ignored"}});  // unknown: ignored
    channel->send(c.message);
    EXPECT_EQ(next_control(*channel), json({{"type", "error"}, {"error", c.error}})) << c.message.dump();
    EXPECT_TRUE(channel->closed_by_host());
    EXPECT_TRUE(reservation_freed());
  }
}

TEST_F(BrowserSession, AdaptiveBitrateRequestsWithinTheStream) {
  // This probe result makes the session grant adaptive bitrate; with the fixture's usual encoder
  // the same request is turned down, as the next test shows.
  video::encoder_probe_status_t per_session_loops;
  per_session_loops.state = video::probe_state::ready;
  per_session_loops.separate_capture_thread = true;
  test_support::set_encoder_probe(per_session_loops, 0);
  json ready;
  auto channel = attach({{"adaptiveBitrate", true}}, &ready);
  EXPECT_EQ(ready["adaptiveBitrate"], true);
  // The request travels to the pipeline through the mail. The "rate" record comes back only after
  // the pipeline reports the quality as applied, which the test triggers by setting `apply`.
  channel->send({{"op", "bitrate"}, {"bitrate", 4000}, {"width", 1280}, {"height", 720}});
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock {pipeline_.mutex};
    return !pipeline_.quality_requests.empty();
  }));
  {
    std::lock_guard lock {pipeline_.mutex};
    EXPECT_EQ(pipeline_.quality_requests[0], (video::browser_quality_t {4000, 1280, 720}));
    pipeline_.apply = video::browser_quality_t {4000, 1280, 720};
  }
  // "bitrate" is what now applies, while "requestedBitrate" keeps the 8000 from the start request.
  EXPECT_EQ(next_control(*channel), json({{"type", "rate"},
                                          {"bitrate", 4000},
                                          {"width", 1280},
                                          {"height", 720},
                                          {"requestedBitrate", 8000},
                                          {"requestedWidth", 1280},
                                          {"requestedHeight", 720}}));
  // Below the lower bound. The bitrate is checked before the size, so the missing width and height
  // are not what gets reported.
  channel->send({{"op", "bitrate"}, {"bitrate", 999}});
  EXPECT_EQ(next_control(*channel), json({{"type", "error"}, {"error", "Integer outside range"}}));
  EXPECT_TRUE(reservation_freed());

  channel = attach({{"adaptiveBitrate", true}});
  // One more than the 8000 the session was started with, which is the upper bound for later
  // requests.
  channel->send({{"op", "bitrate"}, {"bitrate", 8001}});
  EXPECT_EQ(next_control(*channel), json({{"type", "error"}, {"error", "Invalid integer"}}));
  EXPECT_TRUE(reservation_freed());

  channel = attach({{"adaptiveBitrate", true}});
  // A width without a height is refused, not filled in from the stream.
  channel->send({{"op", "bitrate"}, {"bitrate", 5000}, {"width", 1280}});
  EXPECT_EQ(next_control(*channel), json({{"type", "error"}, {"error", "[json.exception.out_of_range.403] key 'height' not found"}}));
  EXPECT_TRUE(reservation_freed());
}

TEST_F(BrowserSession, BitrateMessagesAreIgnoredWithoutAdaptiveBitrate) {
  auto channel = attach({{"adaptiveBitrate", true}});  // asked for, but the encoder cannot
  // With adaptive bitrate on, 999 would end the session. The pong to the ping that follows shows
  // that the message was dropped without its values being checked.
  channel->send({{"op", "bitrate"}, {"bitrate", 999}, {"width", 3}});
  channel->send({{"op", "ping"}, {"sent", 1}});
  EXPECT_EQ(next_control(*channel), json({{"type", "pong"}, {"sent", 1.0}}));
  std::lock_guard lock {pipeline_.mutex};
  EXPECT_TRUE(pipeline_.quality_requests.empty());
}

// A browser that stops sending must not leave a key or button held on the host. The test sends one
// snapshot and then stays silent.
TEST_F(BrowserSession, InputIsReleasedWhenTheBrowserFallsSilent) {
  auto channel = attach();
  json idle_pad {{"connected", false}, {"buttons", 0}};
  channel->send({{"op", "buttons"}, {"seq", 1}, {"keys", {65}}, {"mouse", 1}, {"pads", {idle_pad, idle_pad, idle_pad, idle_pad}}});
  // Key down and button down, then, 500 ms after the last input, key up and button up.
  ASSERT_TRUE(wait_for([&] { return input_packets().size() == 4; }));
  const auto packets = input_packets();
  // Offset 4 is the low byte of the magic, after the four size bytes: 3 and 4 are key down and up,
  // 8 and 9 button down and up. Offset 9 is the low byte of the key code.
  EXPECT_EQ(packets[0][4], 3);
  EXPECT_EQ(packets[0][9], 65);
  EXPECT_EQ(packets[1][4], 8);
  EXPECT_EQ(packets[2][4], 4);
  EXPECT_EQ(packets[3][4], 9);
  // The next snapshot presses again.
  channel->send({{"op", "buttons"}, {"seq", 2}, {"keys", {65}}, {"mouse", 0}, {"pads", {idle_pad, idle_pad, idle_pad, idle_pad}}});
  // Not an exact count: after another silence the session releases the key again, and a sixth
  // packet may already be there.
  ASSERT_TRUE(wait_for([&] { return input_packets().size() >= 5; }));
  EXPECT_EQ(input_packets()[4][4], 3);
  channel->send({{"op", "stop"}});
  EXPECT_TRUE(reservation_freed());
}

TEST_F(BrowserSession, RumbleIsForwardedOtherFeedbackIsNot) {
  auto channel = attach();
  platf::gamepad_feedback_msg_t led {};
  led.kind = platf::feedback_kind::rgb_led;
  platf::gamepad_feedback_msg_t rumble {};
  rumble.kind = platf::feedback_kind::rumble;
  rumble.id = 2;
  rumble.data.rumble = {0xFFFF, 0x1234};
  {
    std::lock_guard lock {pipeline_.mutex};
    // The LED message is queued first. If it were forwarded, it would be the next control record
    // in place of the rumble.
    pipeline_.feedback = {led, rumble};
  }
  EXPECT_EQ(next_control(*channel), json({{"type", "rumble"}, {"pad", 2}, {"low", 0xFFFF}, {"high", 0x1234}}));
  channel->send({{"op", "stop"}});
}

// The profile is chosen at start, when the probe offers HEVC, and checked again while the session
// prepares. By then the probe offers only H.264, and the session must end instead of switching to
// another codec.
TEST_F(BrowserSession, ProfileThatBecameUnavailable) {
  video::encoder_probe_status_t hevc;
  hevc.state = video::probe_state::ready;
  hevc.hevc_mode = video::codec_mode::eight_bit;
  test_support::set_encoder_probe(hevc, 0);
  token_ = sign_in();
  auto started = exchange(start_request({{"supportedProfiles", {"hevc-main"}}, {"presentation", "sdr"}}));
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["videoProfile"], "hevc-main");
  test_support::set_h264_encoder();
  bridge_connection channel {port_};
  channel.send({{"op", "attach"}, {"ticket", (*started)["ticket"]}});
  // The attach is accepted before preparation begins, so a failure there arrives as a control
  // record and not in this reply.
  EXPECT_EQ(channel.receive_json(), json({{"ok", true}}));
  EXPECT_EQ(next_control(channel), json({{"type", "error"},
                                         {"code", "profile-unsupported"},
                                         {"videoProfile", "hevc-main"},
                                         {"error", "The selected encoder profile became unavailable during capture preparation"}}));
  EXPECT_TRUE(channel.closed_by_host());
  EXPECT_TRUE(reservation_freed());
}

// Runs one session per row, each made to fail at a different step of preparation, and compares the
// error, the display calls and the running application afterwards.
TEST_F(BrowserSession, PreparationFailures) {
  display_watch display {directory_ / "display.state"};
  const auto apps = directory_ / "apps-with-broken.json";
  // A reason too long for the page is left out of the error.
  const std::string long_command = "false " + std::string(1100, 'x');
  std::ofstream(apps) << R"({"env": {}, "apps": [{"name": "Desktop"}, {"name": "Sleeper", "cmd": "sleep 60"},)"
                         R"( {"name": "Broken", "prep-cmd": [{"do": "false"}]},)"
                         R"( {"name": "Long", "prep-cmd": [{"do": ")" + long_command + R"("}]}]})";
  reload_apps(apps.string());
  // Looking up a missing name gives 0, which the table uses for the desktop. The two assertions
  // below keep a misspelt name from silently testing the wrong application.
  std::map<std::string, int> ids;
  for (const auto &entry : proc::app_entries()) {
    ids[entry.name] = std::stoi(entry.id);
  }
  const int broken_id = ids["Broken"];
  const int long_id = ids["Long"];
  ASSERT_NE(broken_id, 0);
  ASSERT_NE(long_id, 0);

  // What a native cancel does while the session prepares: here, while the
  // encoders are probed, after the display was configured.
  const auto probe = video::probe_stand_in();
  // The probe is used as a hook because it runs between the display's configuration and the
  // application's launch. It returns 0, the result given to usable encoders elsewhere in these
  // tests, so the cancel alone ends the session.
  auto cancel_during_probe = [&] {
    video::probe_stand_in() = [](std::uint8_t) {
      browser::request_capture_release();
      return 0;
    };
  };
  auto restore_probe = [&] { video::probe_stand_in() = probe; };
  // Another preparation holds the encoder-probe lock until `release` is set.
  std::promise<void> release;
  std::thread holder;
  // The lock is taken on a thread of its own and `locked` holds the test back until it is owned;
  // otherwise the session could get the lock first. `release` can be used only once, so only one
  // row may use this pair.
  auto hold_probe_lock = [&] {
    std::promise<void> locked;
    holder = std::thread {[&] {
      auto lock = video::try_lock_encoder_probe();
      locked.set_value();
      release.get_future().wait();
    }};
    locked.get_future().wait();
  };
  // The lock goes when the thread's function returns, so after the join it is free for the next
  // row.
  auto let_go_of_probe_lock = [&] {
    release.set_value();
    holder.join();
  };

  struct row {
    const char *error;
    int app;                          // 0: the desktop
    bool running;                     // an application runs before the session
    bool revert_on_disconnect;
    std::function<void()> before_attach, after_end;
    std::size_t configured, reverted;  // display configurations applied, reverts asked for
  };
  // The counts tell how far each session got: the first two rows fail before the display is
  // touched, the rest after it was configured once. A reason of more than 1100 characters falls
  // back to the bare "Application failed to start".
  const row rows[] = {
    {"Host is not ready", 0, false, false, [] { host_supervision::report_application_ready(false); },
     [] { host_supervision::report_application_ready(true); }, 0, 0},
    {"Capture preparation is busy", 0, false, false, hold_probe_lock, let_go_of_probe_lock, 0, 0},
    {"Host capture/encoder is unavailable", 0, false, false,
     [] { test_support::set_encoder_probe(video::encoder_probe_status_t {}, -1); }, [] { test_support::set_h264_encoder(); }, 1,
     1},
    // Cancelled between the display and the application: the display goes
    // back unless an application still runs and the setting keeps it.
    {"Browser session cancelled", 0, false, false, cancel_during_probe, restore_probe, 1, 1},
    {"Browser session cancelled", sleeper_id_, true, false, cancel_during_probe, restore_probe, 1, 0},
    {"Browser session cancelled", sleeper_id_, true, true, cancel_during_probe, restore_probe, 1, 1},
    // The failed launch undoes itself (one revert), then the teardown finds nothing running.
    {"Application failed to start: preparation command [false] failed with code [1]", broken_id, false, false, [] {}, [] {}, 1, 2},
    {"Application failed to start", long_id, false, false, [] {}, [] {}, 1, 2},
  };
  token_ = sign_in();
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string {r.error} + (r.running ? ", an application running" : "") +
                 (r.revert_on_disconnect ? ", revert on disconnect" : ""));
    if (r.running) {
      ASSERT_EQ(launch_app(r.app, proc::launch_parameters {}), 0);
    }
    config::video.dd_config_revert_on_disconnect = r.revert_on_disconnect;
    // Comes after the launch above and the stop at the end of the row before, so their effects on
    // the display are not counted.
    display.forget();
    // The start has to succeed while the host is still in order. Only then does before_attach()
    // break something, so the failure falls into preparation.
    auto started = exchange(start_request({{"app", r.app ? r.app : desktop_id_}}));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no reply");
    r.before_attach();
    bridge_connection channel {port_};
    channel.send({{"op", "attach"}, {"ticket", (*started)["ticket"]}});
    EXPECT_EQ(channel.receive_json(), json({{"ok", true}}));
    // The failure is the first and only control record, with no "ready" before it.
    EXPECT_EQ(next_control(channel), json({{"type", "error"}, {"error", r.error}}));
    EXPECT_TRUE(reservation_freed());
    // Undone only after the session has ended, so that preparation cannot get past the obstacle
    // halfway through.
    r.after_end();
    EXPECT_EQ(display.configured(), r.configured);
    EXPECT_EQ(display.reverted(), r.reverted);
    EXPECT_EQ(app_is_running(), r.running ? r.app : 0) << "a session that failed leaves the applications alone";
    stop_app();
  }
}

// In the first two rows the launched application is still running when the browser stops, and the
// setting decides about the display. In the third nothing runs any more, so the display goes back
// although the setting is off.
TEST_F(BrowserSession, TheDisplayGoesBackAtTheEndUnlessTheApplicationStillRuns) {
  display_watch display {directory_ / "display.state"};
  const struct {
    const char *name;
    bool revert_on_disconnect;
    bool application_ended;  // before the session ends
    std::size_t reverted;
  } rows[] = {
    {"the launched desktop still runs", false, false, 0},
    {"it runs, but the setting asks", true, false, 1},
    {"the application ended first", false, true, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    config::video.dd_config_revert_on_disconnect = r.revert_on_disconnect;
    display.forget();
    auto channel = attach();
    EXPECT_EQ(display.configured(), 1u);
    EXPECT_EQ(app_is_running(), desktop_id_) << "the session launched its application";
    if (r.application_ended) {
      stop_app();
      display.forget();  // the application's stop reverts by itself
    }
    channel->send({{"op", "stop"}});
    EXPECT_TRUE(reservation_freed());
    // Read after the capture is free. In the third row the revert made by stop_app() was
    // forgotten, so the one counted here belongs to the session's own end.
    EXPECT_EQ(display.reverted(), r.reverted);
    stop_app();
  }
}

TEST_F(BrowserSession, NativeCancelTakesTheCaptureBack) {
  auto channel = attach();
  EXPECT_TRUE(browser::capture_held());
  // What a native cancel does: ask, and wait until the session has ended
  // and the loop has freed the capture.
  browser::release_capture_and_wait();
  // Checked directly, without polling: the call above must return only after the capture has been
  // freed.
  EXPECT_FALSE(browser::capture_held());
  EXPECT_TRUE(channel->closed_by_host());
  EXPECT_TRUE(control().ticket.empty());
}

// The environment starts the task pool's worker before the first test and stops it after the last,
// since sessions hand their input tasks and their final step to it. GoogleTest takes ownership of
// the object and deletes it.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bridge_test::task_pool_environment);
  return RUN_ALL_TESTS();
}
