/*
 * Runs one browser session on the thread that calls run_stream_session(), from preparation to
 * cleanup. set_up() prepares display, encoder and application, announces the stream and starts the
 * video and audio threads, which put their packets into queues. loop() then repeats pass(), which
 * reads the page's records, passes on input and forwards queued media and feedback, so the socket
 * is written from the one session thread. Named events in the session's hub carry shutdown, key
 * frame and bitrate requests to the video side. However the session ends, teardown() follows and
 * undoes what set_up() got done.
 */
#include "browser/stream_session.h"

#include "audio/audio.h"
#include "browser/bridge_records.h"
#include "browser/capture_reservation.h"
#include "browser/clipboard_offer.h"
#include "browser/control_operations.h"
#include "browser/input_messages.h"
#include "browser/session_media.h"
#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "foundation/utf8_text.h"
#include "platform/gamepad_feedback.h"
#include "services/app_runner.h"
#include "stream/launch_session.h"
#include "stream/neighbours.h"
#include "video/encode_loop.h"
#include "video/encoder_probe.h"
#include "video/stream_records.h"

#include <stdexcept>
#include <thread>

namespace browser {

  namespace {
    using namespace std::chrono_literals;
    using nlohmann::json;
    using clock = std::chrono::steady_clock;

    constexpr int video_queue_capacity = 3;
    constexpr int audio_queue_capacity = 12;
    // Limits for one pass, so that a burst from one source cannot hold up the others. What is left
    // waits for the next pass.
    constexpr int records_per_pass = 32;
    constexpr int audio_per_pass = 12;
    constexpr int feedback_per_pass = 16;
    constexpr auto heartbeat_limit = 5s;
    constexpr auto keyframe_spacing = 200ms;
    constexpr auto bitrate_spacing = 500ms;
    constexpr auto input_idle_limit = 500ms;
    constexpr auto account_check_spacing = 10s;
    constexpr int surround_info_stereo = 196610;

    const char *codec_name(int video_format) {
      switch (video_format) {
        case 1:
          return "hevc";
        case 2:
          return "av1";
        default:
          return "h264";
      }
    }

    // The launch's own reason goes to the page only while its error record
    // stays well inside the gateway's control record limit, even with every
    // byte escaped, and is text the JSON writer takes.
    constexpr std::size_t launch_reason_limit = 1024;

    std::string launch_failure_text(const std::string &reason) {
      std::string text = "Application failed to start";
      if (!reason.empty() && reason.size() <= launch_reason_limit && utf8::is_strict(reason)) {
        text += ": " + reason;
      }
      return text;
    }

    // Ends the session without the failure path's log line and error text.
    struct quiet_end {};

    class stream_session {
    public:
      stream_session(session_host host, bridge_socket socket, wire::settings settings, login signin):
          host_(host), socket_(std::move(socket)), settings_(std::move(settings)), signin_(std::move(signin)) {}

      // Exceptions are caught here because teardown() has to run on each path. The page is sent
      // its error record before the cleanup begins, and a failure to send it is ignored.
      void run() noexcept {
        try {
          set_up();
          loop();
        }
        catch (const quiet_end &) {
        }
        catch (const std::exception &error) {
          BOOST_LOG(info_log) << "Browser session ended: " << logging::clip_peer_text(error.what());
          try {
            send_control({{"type", "error"}, {"error", error.what()}});
          }
          catch (const std::exception &) {
          }
        }
        teardown();
      }

    private:
      int fd() {
        return socket_.native_handle();
      }

      void send_control(const json &message) {
        write_control_media(fd(), message);
      }

      void send_media(std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint64_t time, std::span<const std::uint8_t> payload) {
        send_all(fd(), make_media_record(kind, flags, id, time, payload));
      }

      std::uint64_t micros_since_start(clock::time_point at) const {
        const auto elapsed = at - session_start_;
        // A frame may have been captured before loop() set the start time. Its negative distance
        // would turn into a huge unsigned number, so it becomes 0.
        if (elapsed < 1us) {
          return 0;
        }
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
      }

      // Each flag is set right after the step it stands for, so teardown() undoes the steps that
      // were completed and no others. The media threads start after the checks that can refuse the
      // session.
      void set_up() {
        hub_ = safe::make_mail_hub();
        session_shutdown_ = hub_->get_or_create_event<bool>("shutdown");
        video_queue_ = std::make_shared<safe::queue_t<video::packet_t>>(video_queue_capacity);
        // Under an id of this session's own hub that nothing else asks for.
        audio_queue_ = hub_->get_or_create_queue<audio::packet_t>("browser_audio_packets", audio_queue_capacity);
        launch_ = std::make_shared<rtsp_stream::launch_session_t>();
        launch_->client_unique_id = "browser";
        launch_->appid = settings_.app;
        launch_->width = settings_.width;
        launch_->height = settings_.height;
        launch_->fps = settings_.fps;
        launch_->surround_info = surround_info_stereo;

        {
          // Tried, not waited for: a second preparation fails at once. The lock is held through
          // probing and launching and released at the end of this block, before the stream starts.
          auto probe_lock = video::try_lock_encoder_probe();
          if (!probe_lock.owns_lock()) {
            throw std::runtime_error("Capture preparation is busy");
          }
          if (!host_supervision::is_application_ready()) {
            throw std::runtime_error("Host is not ready");
          }
          display_device::configure_for_session(config::video,
                                                display_device::session_request {settings_.width, settings_.height, settings_.fps, false, false});
          // Set before the probe, so that a failing probe still has the display put back.
          display_configured_ = true;
          // The session's own reservation is the one session allowed.
          if (video::probe_encoder_support(1) != 0) {
            throw std::runtime_error("Host capture/encoder is unavailable");
          }
          recheck_profile();
          // Probing can take time; a stop asked for meanwhile is seen here, before an application
          // is started for nothing.
          if (capture_release_requested() || host_.stopping.load()) {
            throw std::runtime_error("Browser session cancelled");
          }
          // An application that is already running is kept, without a comparison with
          // settings_.app.
          if (std::string failure; app_is_running() == 0 && launch_app(settings_.app, launch_, &failure) != 0) {
            throw std::runtime_error(launch_failure_text(failure));
          }
        }

        input_context_ = stream::neighbours().alloc_input(hub_);
        stream::neighbours().on_stream_started();
        stream_started_ = true;

        const auto probe = video::encoder_probe_status();
        // When this is false, "bitrate" records are accepted but have no effect.
        adaptive_ = settings_.adaptive_bitrate && probe.separate_capture_thread;

        auto ready = ready_record();
        // The record passes through offer_clipboard() before it is sent, so what that call changes
        // in it reaches the page. It is sent before the media threads start, so it precedes all
        // media.
        offer_clipboard(host_.control, ready, clipboard_session_);
        send_control(ready);

        video_thread_ = std::thread(&stream_session::video_thread_body, this, video_config());
        if (config::audio.stream_audio) {
          audio_thread_ = std::thread(&stream_session::audio_thread_body, this, audio_config());
        }

        feedback_queue_ = hub_->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback", 32);
        hdr_event_ = hub_->get_or_create_event<video::hdr_info_t>("hdr");
        idr_event_ = hub_->get_or_create_event<bool>("idr");
        bitrate_request_ = hub_->get_or_create_event<video::browser_quality_t>("browser_bitrate");
        bitrate_applied_ = hub_->get_or_create_event<video::browser_quality_t>("browser_bitrate_applied");
      }

      // The encoders may have changed since "start": the negotiated profile
      // must still be offered.
      void recheck_profile() {
        // Negotiates a copy that offers a single profile, the one already chosen: either that one
        // is still possible or the session ends. The error goes out here with its code, and
        // quiet_end keeps run() from sending a second one.
        auto copy = settings_;
        copy.supported_profiles = {settings_.video_profile};
        copy.has_supported_profiles = true;
        const auto probe = video::encoder_probe_status();
        if (!negotiate_profile(copy, probe.hevc_mode, probe.av1_mode)) {
          send_control({{"type", "error"},
                        {"code", "profile-unsupported"},
                        {"videoProfile", settings_.video_profile},
                        {"error", "The selected encoder profile became unavailable during capture preparation"}});
          throw quiet_end {};
        }
      }

      // The requested values equal the actual ones, since both come from the same settings. The
      // fixed audio fields have to agree with what audio_config() sets, such as its two channels.
      json ready_record() const {
        return {
          {"type", "ready"},
          {"protocol", 1},
          {"width", settings_.width},
          {"height", settings_.height},
          {"fps", settings_.fps},
          {"bitrate", settings_.bitrate},
          {"codec", codec_name(settings_.video_format)},
          {"videoProfile", settings_.video_profile},
          {"bitDepth", settings_.bit_depth},
          {"presentation", "sdr"},
          {"adaptiveBitrate", adaptive_},
          {"requestedBitrate", settings_.bitrate},
          {"requestedWidth", settings_.width},
          {"requestedHeight", settings_.height},
          {"audio", config::audio.stream_audio},
          {"audioSource", config::audio.stream_audio ? "veltrane-stereo" : "disabled"},
          {"audioBitrate", 512000},
          {"sampleRate", 48000},
          {"channels", 2},
          {"audioDuration", 5000},
          {"clipboardProtocol", 0},
        };
      }

      video::config_t video_config() const {
        video::config_t config;
        config.width = settings_.width;
        config.height = settings_.height;
        config.framerate = settings_.fps;
        config.bitrate = settings_.bitrate;
        config.slices_per_frame = 1;
        config.num_ref_frames = 1;
        config.encoder_csc_mode = 2;  // BT.709, limited range
        config.video_format = settings_.video_format;
        config.dynamic_range = settings_.bit_depth == 10 ? 1 : 0;
        config.chroma_sampling_type = 0;
        config.enable_intra_refresh = 0;
        config.browser_stream = true;
        return config;
      }

      static audio::config_t audio_config() {
        audio::config_t config;
        config.packet_duration = 5;
        config.channels = 2;
        config.channel_mask = 3;
        config.flags[audio::config_t::high_quality] = true;
        return config;
      }

      void video_thread_body(video::config_t config) {
        try {
          stream::neighbours().run_session_video(hub_, nullptr, video_queue_, config);
        }
        catch (const std::exception &error) {
          BOOST_LOG(error_log) << "Browser video: " << error.what();
        }
        // Only the video side's end ends the session.
        session_shutdown_->set(true);
      }

      // A failed audio side leaves the session running without sound.
      void audio_thread_body(audio::config_t config) {
        try {
          audio::run_session_audio(hub_, config, nullptr, audio_queue_);
        }
        catch (const std::exception &error) {
          BOOST_LOG(error_log) << "Browser audio: " << error.what();
        }
      }

      void loop() {
        session_start_ = clock::now();
        last_record_at_ = session_start_;
        // One second back is more than either spacing, so the first key frame or bitrate request
        // is not held up.
        last_keyframe_at_ = session_start_ - 1s;
        last_post_at_ = session_start_ - 1s;
        last_input_at_ = session_start_;
        last_account_check_at_ = session_start_;
        // Equal from the start, so nothing is posted until the page asks for another rate.
        requested_ = posted_ = {settings_.bitrate, settings_.width, settings_.height};
        while (pass()) {
        }
      }

      // False: the session ends normally.
      bool pass() {
        if (host_.stopping.load() || capture_release_requested() || session_shutdown_->is_set()) {
          return false;
        }
        const auto pass_start = clock::now();
        read_records(pass_start);
        // A request that comes too early stays pending: after one at 0 ms, another at 50 ms is
        // passed on at about 200 ms.
        if (keyframe_requested_ && pass_start - last_keyframe_at_ >= keyframe_spacing) {
          idr_event_->set(true);
          keyframe_requested_ = false;
          last_keyframe_at_ = pass_start;
        }
        // Changes within the spacing collapse into the latest one. Frames are then held back until
        // a key frame comes, which forward_video() asks for when it drops a frame.
        if (requested_ != posted_ && pass_start - last_post_at_ >= bitrate_spacing) {
          bitrate_request_->set(requested_);
          posted_ = requested_;
          last_post_at_ = pass_start;
          awaiting_key_frame_ = true;
        }
        if (auto applied = bitrate_applied_->take(0ms)) {
          send_control({{"type", "rate"},
                        {"bitrate", applied->bitrate},
                        {"width", applied->width},
                        {"height", applied->height},
                        {"requestedBitrate", settings_.bitrate},
                        {"requestedWidth", settings_.width},
                        {"requestedHeight", settings_.height}});
        }
        // Held keys must not stick when the page falls silent, so it has to keep sending snapshots
        // while something is down. The sequence number survives the release, so the next newer
        // snapshot presses keys that are still held again.
        if (!input_released_ && pass_start - last_input_at_ > input_idle_limit) {
          enqueue_input(release_all_input(input_state_));
          input_released_ = true;
        }
        // The first check comes about ten seconds in; a login that is no longer valid ends the
        // session through the failure path.
        if (pass_start - last_account_check_at_ > account_check_spacing) {
          if (!login_still_valid(signin_)) {
            throw std::runtime_error("Browser account was revoked");
          }
          last_account_check_at_ = pass_start;
        }
        // An HDR state ends the session at any time, not just at the start. An SDR state falls
        // through and, the first time, opens the way for media.
        if (auto hdr = hdr_event_->take(0ms)) {
          if (hdr->enabled) {
            send_control({{"type", "error"},
                          {"code", "profile-unsupported"},
                          {"videoProfile", settings_.video_profile},
                          {"error", "The capture display is HDR; this browser canvas requires an 8-bit SDR stream"}});
            return false;
          }
        }
        else if (!media_started_) {
          // No media before the video pipeline has posted its first HDR state.
          std::this_thread::sleep_for(1ms);
          // Records were read above, so heartbeats and a stop still count while waiting.
          return true;
        }
        if (auto packet = video_queue_->take(0ms)) {
          forward_video(packet, pass_start);
        }
        forward_audio();
        forward_feedback();
        media_started_ = true;
        std::this_thread::sleep_for(1ms);
        return true;
      }

      void read_records(clock::time_point pass_start) {
        for (int count = 0; count < records_per_pass; ++count) {
          auto record = read_record(fd(), pending_);
          if (!record) {
            // Judged when no record is waiting, so a backlog does not count as silence. Any record
            // handled renews the time, not just "ping".
            if (pass_start - last_record_at_ > heartbeat_limit) {
              throw std::runtime_error("Browser heartbeat timed out");
            }
            return;
          }
          const bool stop = handle_message(*record, pass_start);
          last_record_at_ = pass_start;
          if (stop) {
            return;
          }
        }
      }

      // True for "stop": no more records this pass.
      bool handle_message(const json &record, clock::time_point pass_start) {
        // An unknown op is ignored, yet counts as a sign of life. A record without "op" raises,
        // which ends the session with an error record.
        const auto op = record.at("op").get<std::string>();
        if (op == "buttons" || op == "motion") {
          enqueue_input(op == "buttons" ? parse_buttons(input_state_, record) : parse_motion(input_state_, record));
          input_released_ = false;
          last_input_at_ = pass_start;
        }
        else if (op == "reset") {
          enqueue_input(release_all_input(input_state_));
          input_released_ = true;
        }
        else if (op == "keyframe") {
          keyframe_requested_ = true;
        }
        else if (op == "bitrate") {
          if (adaptive_) {
            // The starting bitrate is the ceiling, so the page can go down and back up to it, not
            // beyond.
            requested_.bitrate = static_cast<std::int32_t>(json_int_in_range(record, "bitrate", 1000, settings_.bitrate));
            if (record.contains("width") || record.contains("height")) {
              // The picture size stays the stream's: only equal values pass.
              json_int_in_range(record, "width", settings_.width, settings_.width);
              json_int_in_range(record, "height", settings_.height, settings_.height);
            }
          }
        }
        else if (op == "ping") {
          send_control({{"type", "pong"}, {"sent", ping_sent(record)}});
        }
        else if (op == "stop") {
          // This pass still goes on after the records; the next one sees the request first and
          // ends the session.
          request_capture_release();
          return true;
        }
        return false;
      }

      // The value is echoed to the page; without one the pong carries 0. Anything but a number
      // raises and ends the session.
      static double ping_sent(const json &record) {
        const auto sent = record.find("sent");
        if (sent == record.end()) {
          return 0.0;
        }
        if (!sent->is_number()) {
          throw json::type_error::create(302, std::string {"type must be number, but is "} + sent->type_name(), &*sent);
        }
        return sent->get<double>();
      }

      void enqueue_input(std::vector<input_packet> packets) {
        for (auto &packet : packets) {
          stream::neighbours().enqueue_input_packet(input_context_, std::move(packet));
        }
      }

      void forward_video(video::packet_t &packet, clock::time_point pass_start) {
        const std::int64_t frame_index = packet->frame_index();
        // The first frame has no predecessor, which index 0 stands for. A jump such as 41 to 43
        // means a loss. This test comes before the key frame test, because a key frame after a gap
        // needs nothing that was lost and clears the flag again.
        if (last_frame_index_ != 0 && frame_index != last_frame_index_ + 1) {
          awaiting_key_frame_ = true;  // a frame was lost
        }
        const bool key_frame = packet->is_idr();
        if (key_frame) {
          awaiting_key_frame_ = false;
        }
        // Stored for dropped frames as well, so one gap is detected once.
        last_frame_index_ = frame_index;
        if (awaiting_key_frame_) {
          keyframe_requested_ = true;
          return;
        }
        auto frame = key_frame ? replaced_parameter_sets(*packet) : std::vector<std::uint8_t>(packet->data(), packet->data() + packet->data_size());
        const auto captured = packet->frame_timestamp.value_or(pass_start);
        send_media(media_kind::video, key_frame ? 1 : 0, static_cast<std::uint32_t>(frame_index), micros_since_start(captured), frame);
      }

      void forward_audio() {
        for (int count = 0; count < audio_per_pass; ++count) {
          auto packet = audio_queue_->take(0ms);
          if (!packet) {
            return;
          }
          ++audio_sequence_;
          const auto &bytes = packet->second;
          // Audio is stamped with the time of sending, video with its capture time where known.
          // Sequence numbers start at 1.
          send_media(media_kind::audio, 1, audio_sequence_, micros_since_start(clock::now()), {bytes.data(), bytes.size()});
        }
      }

      void forward_feedback() {
        for (int count = 0; count < feedback_per_pass; ++count) {
          auto message = feedback_queue_->take(0ms);
          if (!message) {
            return;
          }
          // Other kinds are taken off the queue and dropped, and count towards the limit.
          if (message->kind == platf::feedback_kind::rumble) {
            send_control({{"type", "rumble"}, {"pad", message->id}, {"low", message->data.rumble.lowfreq}, {"high", message->data.rumble.highfreq}});
          }
        }
      }

      // Runs after a set_up() that may have stopped anywhere, hence the tests for null and for
      // joinable threads.
      void teardown() noexcept {
        try {
          close_clipboard_offer(host_.control);
          if (session_shutdown_) {
            // Must come before the joins: it tells the threads to finish, and joining without it
            // could wait forever.
            session_shutdown_->set(true);
          }
          if (video_thread_.joinable()) {
            video_thread_.join();
          }
          if (audio_thread_.joinable()) {
            audio_thread_.join();
          }
          if (input_context_) {
            // Keys and buttons still down on the host are released while the input context exists;
            // then it is reset and the queued tasks are waited for, as they may still use it.
            enqueue_input(release_all_input(input_state_));
            stream::neighbours().reset_input(input_context_);
            // Every input task queued so far has run once this one has.
            process_task_pool.push([] {}).wait();
            input_context_.reset();
          }
          if (display_configured_) {
            display_device::revert_after_stream(config::video, app_is_running() != 0);
          }
          if (stream_started_) {
            stream::neighbours().on_stream_stopped();
          }
        }
        catch (const std::exception &error) {
          BOOST_LOG(error_log) << "Browser session teardown: " << error.what();
        }
        // Outside the try and last, so the host learns of the end even when a step above raised.
        host_.session_finished.store(true);
      }

      session_host host_;
      bridge_socket socket_;
      wire::settings settings_;
      login signin_;
      std::vector<std::uint8_t> pending_;

      safe::mail_t hub_;
      safe::mail_event_t<bool> session_shutdown_;
      safe::mail_event_t<bool> idr_event_;
      safe::mail_event_t<video::hdr_info_t> hdr_event_;
      safe::mail_event_t<video::browser_quality_t> bitrate_request_;
      safe::mail_event_t<video::browser_quality_t> bitrate_applied_;
      safe::mail_queue_t<platf::gamepad_feedback_msg_t> feedback_queue_;
      std::shared_ptr<safe::queue_t<video::packet_t>> video_queue_;
      audio::packet_queue_t audio_queue_;
      rtsp_stream::launch_session_ptr launch_;
      std::shared_ptr<input::input_t> input_context_;
      input_state input_state_;
      clipboard_handle clipboard_session_;
      std::thread video_thread_;
      std::thread audio_thread_;
      bool display_configured_ = false;
      bool stream_started_ = false;
      bool adaptive_ = false;

      clock::time_point session_start_;
      clock::time_point last_record_at_;
      bool keyframe_requested_ = false;
      clock::time_point last_keyframe_at_;
      // True at first, so the page's stream begins with a key frame.
      bool awaiting_key_frame_ = true;
      std::int64_t last_frame_index_ = 0;
      // requested_ is the page's latest wish, posted_ what the video side was last told; they
      // differ while a change waits for its turn.
      video::browser_quality_t requested_;
      video::browser_quality_t posted_;
      clock::time_point last_post_at_;
      // True while nothing is held down, so the idle release does not run before the first input.
      bool input_released_ = true;
      clock::time_point last_input_at_;
      clock::time_point last_account_check_at_;
      bool media_started_ = false;
      std::uint32_t audio_sequence_ = 0;
    };
  }  // namespace

  // The session owns the socket from here on, and the call returns when the cleanup is done.
  void run_stream_session(session_host host, bridge_socket socket, wire::settings settings, login signin) noexcept {
    stream_session session {host, std::move(socket), std::move(settings), std::move(signin)};
    session.run();
  }

}  // namespace browser
