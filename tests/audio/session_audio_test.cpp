// A stream's audio against a private PulseAudio server: the sink switch and its
// restore, capture of the virtual sink's monitor, and Opus packets that decode.
#include "audio/audio.h"
#include "audio/stream_layout.h"
#include "foundation/config.h"
#include "foundation/process_objects.h"

#include "audio/audio_requests.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "support/server_events.h"
#include "audio/tone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using audio::config_t;
using audio::packet_t;
using test_support::eventually;
using test_support::private_pulse;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

  int channel_tag;

  config_t request(int channels, int packet_duration = 10) {
    return test_requests::request(channels, false, packet_duration);
  }

  // One stream's audio thread with its own hub, as a stream session runs it.
  class session {
  public:
    explicit session(config_t config, bool own_queue = true) {
      if (own_queue) {
        packets = hub->get_or_create_queue<packet_t>("audio_packets", 1000);
      }
      done = std::async(std::launch::async, audio::run_session_audio, hub, config, &channel_tag, packets);
    }
    ~session() { stop(); }

    void stop() {
      shutdown->set(true);
      if (done.valid()) {
        done.get();
      }
    }

    bool still_running() { return done.wait_for(300ms) == std::future_status::timeout; }

    safe::mail_t hub = safe::make_mail_hub();
    safe::mail_event_t<bool> shutdown = hub->get_or_create_event<bool>("shutdown");
    audio::packet_queue_t packets;
    std::future<void> done;
  };

  std::string default_sink(const private_pulse &pulse) {
    auto name = pulse.pactl("get-default-sink");
    return name.substr(0, name.find('\n'));
  }

  bool default_sink_becomes(const private_pulse &pulse, const std::string &name) {
    return eventually([&] { return default_sink(pulse) == name; });
  }

  bool veltrane_sinks_exist(const private_pulse &pulse) {
    auto sinks = pulse.pactl("list short sinks");
    return sinks.find("sink-veltrane-") != std::string::npos;
  }

  class SessionAudio: public testing::Test {
  protected:
    void SetUp() override {
      ASSERT_TRUE(pulse.running()) << pulse.failure();
      ASSERT_EQ(default_sink(pulse), "host-output");
      process_mail_hub = safe::make_mail_hub();
      config::audio = {};
    }
    void TearDown() override {
      config::audio = {};
      process_mail_hub.reset();
    }

    // The host's own output, as a desktop would have it.
    private_pulse pulse {{"-L", "module-null-sink sink_name=host-output"}};
  };

  struct tone_case {
    const char *name;
    config_t config;
    const char *sink;
    const char *sink_map;
  };

  void PrintTo(const tone_case &c, std::ostream *out) {
    *out << c.name;
  }

  config_t custom_51() {
    return test_requests::custom(6, false, {6, 4, 2, {0, 1, 4, 5, 2, 3, 0, 0}}, 10);
  }

  const char *map51 = "front-left,front-right,front-center,lfe,rear-left,rear-right";
  const char *map71 = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";

  class SessionTone: public SessionAudio, public testing::WithParamInterface<tone_case> {};

}  // namespace

// A tone played to the default sink comes out of the stream as Opus packets that
// decode at 48 kHz with the layout's channels, each channel carrying its speaker's pitch.
TEST_P(SessionTone, ToneOnTheDefaultSinkArrivesAsDecodableOpus) {
  const auto &c = GetParam();
  log_capture log;
  auto layout = *audio::resolve_layout(c.config);
  int sink_channels = std::string(c.sink) == "sink-veltrane-stereo" ? 2 : std::string(c.sink_map) == map51 ? 6 : 8;

  session stream(c.config);
  ASSERT_TRUE(default_sink_becomes(pulse, c.sink)) << default_sink(pulse);

  auto tone_file = pulse.dir() + "/tone.raw";
  tone::write_raw(tone_file, sink_channels, 3.0);
  auto playing = std::async(std::launch::async, [&] {
    return pulse.shell("pacat --playback --raw --format=float32le --rate=48000 --channels=" +
                       std::to_string(sink_channels) + " --channel-map=" + c.sink_map + " " + tone_file);
  });

  tone::decoder decoder(layout.channel_count, layout.streams, layout.coupled_streams, layout.mapping.data());
  ASSERT_TRUE(decoder.ok());
  // The first run of 20 frames in which every channel sounds.
  std::vector<float> run;
  int frames_in_run = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (frames_in_run < 20 && std::chrono::steady_clock::now() < deadline) {
    if (!stream.packets->has_items()) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    auto packet = stream.packets->take();
    ASSERT_EQ(packet->first, &channel_tag);
    ASSERT_LE(packet->second.size(), 1400u);
    auto pcm = decoder.decode(packet->second.span());
    ASSERT_EQ(pcm.size(), layout.samples_per_frame());
    bool sounding = true;
    for (int channel = 0; channel < layout.channel_count; ++channel) {
      sounding = sounding && tone::rms(pcm, layout.channel_count, channel) > 0.05;
    }
    if (!sounding) {
      run.clear();
      frames_in_run = 0;
      continue;
    }
    run.insert(run.end(), pcm.begin(), pcm.end());
    ++frames_in_run;
  }
  ASSERT_EQ(frames_in_run, 20) << "no sounding run of packets";
  for (int channel = 0; channel < layout.channel_count; ++channel) {
    double expected = tone::pitch(layout.mapping[channel]);
    EXPECT_NEAR(tone::estimated_pitch(run, layout.channel_count, channel), expected, expected * 0.08)
      << "channel " << channel;
  }
  EXPECT_EQ(playing.get(), 0);

  stream.stop();
  EXPECT_TRUE(log.contains("Opus initialized: 48 kHz, " + std::to_string(layout.channel_count) + " channels, "));
  EXPECT_EQ(default_sink(pulse), "host-output");
  EXPECT_TRUE(eventually([&] { return !veltrane_sinks_exist(pulse); }));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SessionTone,
                         testing::Values(tone_case {"stereo", request(2), "sink-veltrane-stereo", "front-left,front-right"},
                                         tone_case {"surround51", request(6), "sink-veltrane-surround51", map51},
                                         tone_case {"surround71", request(8), "sink-veltrane-surround71", map71},
                                         tone_case {"custom51", custom_51(), "sink-veltrane-surround51", map51}),
                         [](const auto &info) { return std::string(info.param.name); });

// The first stream switches the default sink, a second one leaves it; the last to
// leave puts the host's sink back while the virtual sinks still exist.
TEST_F(SessionAudio, LastStreamRestoresTheHostSinkBeforeTheSinksGo) {
  log_capture log;
  test_support::server_events events;
  ASSERT_TRUE(events.ready());

  session first(request(2));
  ASSERT_TRUE(default_sink_becomes(pulse, "sink-veltrane-stereo"));
  session second(request(6));
  ASSERT_TRUE(eventually([&] { return test_support::recorded_sources(pulse).size() == 2; }));
  EXPECT_THAT(test_support::recorded_sources(pulse),
              ElementsAre("sink-veltrane-stereo.monitor", "sink-veltrane-stereo.monitor"));

  first.stop();
  EXPECT_EQ(default_sink(pulse), "sink-veltrane-stereo");
  EXPECT_TRUE(veltrane_sinks_exist(pulse));
  second.stop();

  EXPECT_EQ(log.count("Setting default sink to: "), 2);
  EXPECT_TRUE(log.contains("Setting default sink to: [host-output]"));
  EXPECT_EQ(default_sink(pulse), "host-output");
  auto removes = [&] {
    auto all = events.events();
    return std::count(all.begin(), all.end(), "sink remove");
  };
  ASSERT_TRUE(eventually([&] { return removes() == 3; }));
  // Had a virtual sink still been the default when it went, the server would have
  // picked a new default after the removal.
  auto all = events.events();
  auto first_remove = std::find(all.begin(), all.end(), "sink remove");
  EXPECT_EQ(std::find(first_remove, all.end(), "server change"), all.end()) << testing::PrintToString(all);
  EXPECT_NE(std::find(all.begin(), first_remove, "server change"), first_remove);
}

TEST_F(SessionAudio, HostAudioKeepsTheHostSinkAndSwitchesNothing) {
  log_capture log;
  auto config = request(2);
  config.flags[config_t::host_audio] = true;
  {
    session stream(config);
    ASSERT_TRUE(eventually([&] { return !test_support::recorded_sources(pulse).empty(); }));
    EXPECT_THAT(test_support::recorded_sources(pulse), ElementsAre("host-output.monitor"));
    EXPECT_EQ(default_sink(pulse), "host-output");
  }
  EXPECT_FALSE(log.contains("Setting default sink to: "));
}

TEST_F(SessionAudio, StreamAudioOffWaitsForShutdownAndTouchesNoSink) {
  config::audio.stream_audio = false;
  session stream(request(2));
  EXPECT_TRUE(stream.still_running());
  EXPECT_FALSE(veltrane_sinks_exist(pulse));
  stream.stop();
  EXPECT_EQ(default_sink(pulse), "host-output");
}

TEST_F(SessionAudio, RefusedRequestsGetNoAudioAndTouchNoSink) {
  log_capture log;
  auto nine_channels = test_requests::custom(8, false, {9, 5, 4, {0, 1, 2, 3, 4, 5, 6, 7}});
  for (const auto &config : {nine_channels, request(2, 3)}) {
    session stream(config);
    EXPECT_TRUE(stream.still_running());
    EXPECT_FALSE(veltrane_sinks_exist(pulse));
  }
  EXPECT_EQ(log.count("Unable to initialize audio capture. The stream will not have audio."), 2);
  EXPECT_EQ(log.count("Refusing audio request: "), 2);
  EXPECT_EQ(default_sink(pulse), "host-output");
}

TEST_F(SessionAudio, EncoderFailureEndsThisStreamsAudioOnly) {
  log_capture log;
  auto shared = process_mail_hub->get_or_create_queue<packet_t>("audio_packets");
  auto config = test_requests::custom(2, false, {2, 1, 2, {0, 1}}, 10);  // Opus refuses this layout
  session stream(config, false);
  ASSERT_TRUE(eventually([&] { return log.contains("Couldn't create Opus encoder: "); }));
  EXPECT_TRUE(stream.still_running());
  stream.stop();
  EXPECT_TRUE(shared->is_open());
  EXPECT_FALSE(shared->has_items());
}

TEST(SessionAudioWithoutServer, NoControlMeansNoAudioUntilShutdown) {
  test_support::point_at_absent_server();
  process_mail_hub = safe::make_mail_hub();
  log_capture log;
  session stream(request(2));
  EXPECT_TRUE(stream.still_running());
  stream.stop();
  EXPECT_TRUE(log.contains("There will be no audio"));
  EXPECT_TRUE(log.contains("Unable to initialize audio capture. The stream will not have audio."));
}
