/*
 * Encodes one stream's pictures and queues the packets, for as long as one encode session lasts.
 * encode_run opens the session, loads a dummy picture, then loops: it handles events, waits for a
 * new image or reuses the last picture, and passes the frame to the encoder at hand. Images are
 * converted either in this loop or ahead of it by a conversion stage that shares the session's
 * device. The loop ends on shutdown, a closed slot, a display re-initialisation, accepted new
 * browser settings or an error, and the session is then torn down after the conversion stage.
 */
#include "encode_loop.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "video/av_error.h"
#include "video/conversion_stage.h"
#include "video/encode_session_open.h"
#include "video/nvenc/nvenc_session.h"
#include "video/parameter_sets.h"

#include <cmath>
#include <thread>

namespace video {

  namespace {
    void append_units(avcodec_encode_session_t &session, const bitstream::unit_pair_t &units) {
      session.add_replacement({units.original, units.new_unit});
    }

    // Once per session, on its first packet: the parameter sets the encoder
    // could not describe itself. A failed rewrite adds nothing.
    void rewrite_parameter_sets(avcodec_encode_session_t &session, AVPacket *packet) {
      auto *ctx = session.avcodec_ctx.get();
      if (session.rewrite_mode == rewrite_mode_e::h264_sps) {
        auto sps = bitstream::h264_vui_sps(ctx, packet);
        if (!sps.empty()) {
          append_units(session, sps);
        }
      }
      else if (session.rewrite_mode == rewrite_mode_e::hevc_vps_sps) {
        auto units = bitstream::hevc_vui_sps(ctx, packet);
        if (!units.empty()) {
          append_units(session, units.vps);
          append_units(session, units.sps);
        }
      }
      // Cleared even if nothing was added, so the rewrite is not tried on later packets.
      session.rewrite_mode = rewrite_mode_e::none;
    }

    // Owns the session, so the encoder is destroyed on this thread and the encode loop does not
    // wait for it.
    void async_teardown_thread(std::unique_ptr<encode_session_t> session) {
      BOOST_LOG(info_log) << "Starting async encoder teardown";
      session.reset();
      BOOST_LOG(info_log) << "Async encoder teardown complete";
    }
  }  // namespace

  // Accepts a request only if it is in range, has even dimensions and changes something. For
  // example, 1281x720 is refused for its odd width, and a repeat of the current settings is
  // refused because it would restart the session for nothing.
  bool browser_request_acceptable(const browser_quality_t &request, const config_t &config) {
    auto in = [](std::int32_t v, std::int32_t low, std::int32_t high) {
      return v >= low && v <= high;
    };
    if (!in(request.bitrate, 1000, 80000) || !in(request.width, 640, 3840) || !in(request.height, 360, 2160)) {
      return false;
    }
    if (request.width % 2 != 0 || request.height % 2 != 0) {
      return false;
    }
    return request != browser_quality_t {config.bitrate, config.width, config.height};
  }

  // Sends one frame and then collects the packets the encoder has ready, which may be none or
  // several. Returns 0 once it is drained and a negative value on failure.
  int encode_avcodec(std::int64_t frame_nr, avcodec_encode_session_t &session, const packet_queue_t &packets,
                     void *channel_data, const frame_timestamp_t &frame_timestamp, bool browser_stream) {
    auto *frame = session.device->frame;
    auto *ctx = session.avcodec_ctx.get();
    frame->pts = frame_nr;
    // Noted before sending, to check below that the encoder honoured the request.
    bool key_frame_requested = frame->key_frame != 0 || frame->pict_type == AV_PICTURE_TYPE_I;

    auto status = avcodec_send_frame(ctx, frame);
    if (status < 0) {
      BOOST_LOG(error_log) << "Could not send a frame for encoding: " << av_error_text(status);
      return -1;
    }

    while (true) {
      auto packet = std::make_unique<packet_raw_avcodec>();
      auto *av_packet = packet->av_packet.get();
      status = avcodec_receive_packet(ctx, av_packet);
      // Not an error: the encoder needs another frame first, or has been flushed.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
        return 0;
      }
      if (status < 0) {
        return status;
      }

      if (packet->is_idr()) {
        BOOST_LOG(debug_log) << "Frame " << frame_nr << ": IDR Keyframe (AV_FRAME_FLAG_KEY)";
      }
      if (key_frame_requested && !packet->is_idr()) {
        BOOST_LOG(error_log) << "Encoder did not produce IDR frame when requested!";
      }

      if (session.rewrite_mode != rewrite_mode_e::none) {
        rewrite_parameter_sets(session, av_packet);
      }
      else if (packet->is_idr() && session.replacements->empty() && ctx->codec_id == AV_CODEC_ID_HEVC) {
        if (auto crop = bitstream::hevc_crop_sps(ctx, av_packet)) {
          append_units(session, *crop);
        }
      }

      // An encoder may hand out a packet of an earlier frame; the times at hand belong only to the
      // frame just sent.
      if (packet->frame_index() == frame_nr) {
        packet->frame_timestamp = frame_timestamp;
        packet->stages = session.stages;
        packet->stages.encoded = std::chrono::steady_clock::now();
      }

      if (browser_stream) {
        // Browser packets carry their own copy of the replacements, and only on IDR frames; other
        // packets refer to the session's list.
        if (packet->is_idr()) {
          packet->owned_replacements = *session.replacements;
        }
      }
      else {
        packet->replacements = session.replacements;
      }

      packet->channel_data = channel_data;
      packet->stages.queued = std::chrono::steady_clock::now();
      packets->push(std::move(packet));
    }
  }

  // Picks the encoder by the session's actual type; an unknown type fails with -1. The NVENC path
  // is given neither the timestamp nor the browser flag.
  int encode_and_push(std::int64_t frame_nr, encode_session_t &session, const packet_queue_t &packets,
                      void *channel_data, const frame_timestamp_t &frame_timestamp, bool browser_stream) {
    if (auto *avcodec_session = dynamic_cast<avcodec_encode_session_t *>(&session)) {
      return encode_avcodec(frame_nr, *avcodec_session, packets, channel_data, frame_timestamp, browser_stream);
    }
    if (auto *nvenc_session = dynamic_cast<nvenc_encode_session_t *>(&session)) {
      return encode_nvenc(frame_nr, *nvenc_session, packets, channel_data);
    }
    return -1;
  }

  void launch_async_teardown(const encoder_t &encoder, std::unique_ptr<encode_session_t> &session) {
    if (!encoder.has(ASYNC_TEARDOWN) || !session) {
      return;
    }
    // The move leaves the caller's pointer empty, so its later reset does nothing. Without
    // ASYNC_TEARDOWN the pointer is untouched and that reset destroys the session in place.
    std::thread {async_teardown_thread, std::move(session)}.detach();
  }

  namespace {
    std::unique_ptr<conversion_stage_t> start_conversion_stage(encode_session_t &session, const image_slot_t &images) {
      auto *avcodec_session = dynamic_cast<avcodec_encode_session_t *>(&session);
      auto *device = avcodec_session ? dynamic_cast<avcodec_software_encode_device_t *>(avcodec_session->device.get()) : nullptr;
      // The order matters: a second picture is added only to a software device that is meant to
      // convert ahead. A null result makes encode_run convert in its own loop.
      if (!device || !device->convert_ahead || device->add_second_picture() != 0) {
        return nullptr;
      }
      return std::make_unique<conversion_stage_t>(images, *device);
    }

    next_picture_e take_and_convert(safe::event_t<std::shared_ptr<platf::img_t>> &images, std::chrono::nanoseconds limit,
                                    frame_timestamp_t &frame_timestamp, encode_session_t &session) {
      auto img = images.take(limit);
      if (!img) {
        // An empty result alone does not tell a timeout from a stream that has gone; the slot's
        // state does.
        return images.is_open() ? next_picture_e::none : next_picture_e::closed;
      }
      frame_timestamp = img->frame_timestamp;
      session.stages = frame_stages_t::taken_now(img->capture_times);
      if (session.transfer_image(*img) != 0) {
        return next_picture_e::failed;
      }
      session.stages.converted = std::chrono::steady_clock::now();
      return next_picture_e::converted;
    }
  }  // namespace

  // frame_nr and config are updated in place, so a further call with the same variables continues
  // the numbering and opens its session with the accepted browser settings.
  void encode_run(int &frame_nr, safe::mail_t mail, image_slot_t images, config_t &config,
                  std::shared_ptr<platf::display_t> display, std::unique_ptr<platf::encode_device_t> encode_device,
                  safe::event_t<bool> &reinit_event, encoder_t &encoder, void *channel_data, packet_queue_t packets) {
    auto session = create_encode_session(*display, encoder, config, display->width, display->height, std::move(encode_device));
    if (!session) {
      return;
    }

    double minimum_fps = config::video.minimum_fps_target > 0 ? config::video.minimum_fps_target : config.framerate;
    // The longest wait for a new image before the last picture is encoded again: a target of 20
    // gives 50 ms. Rounding up to whole nanoseconds turns 60 into 16,666,667 ns.
    double repeat_period_ms = 1000.0 / minimum_fps;
    BOOST_LOG(info_log) << "Minimum FPS target set to ~" << (minimum_fps / 2) << "fps (" << (repeat_period_ms * 2) << "ms)";
    auto repeat_period = std::chrono::nanoseconds {static_cast<std::int64_t>(std::ceil(repeat_period_ms * 1'000'000.0))};

    auto shutdown_event = mail->get_or_create_event<bool>("shutdown");
    auto idr_event = mail->get_or_create_event<bool>("idr");
    auto invalidate_ref_frames_events = mail->get_or_create_event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames");
    auto browser_bitrate_event = mail->get_or_create_event<browser_quality_t>("browser_bitrate");
    auto browser_bitrate_applied_event = mail->get_or_create_event<browser_quality_t>("browser_bitrate_applied");
    if (!packets && process_mail_hub) {
      packets = process_mail_hub->get_or_create_queue<packet_t>("video_packets");
    }
    if (!packets) {
      return;
    }

    // A browser stream starts without repeats, so the dummy picture is not sent as its first
    // frame; the first encoded image allows them.
    bool repeat_allowed = !config.browser_stream;
    bool applied_sent = false;
    frame_timestamp_t frame_timestamp;

    std::unique_ptr<conversion_stage_t> conversion;
    auto finish = [&]() {
      // The conversion thread writes into the session's pictures: it ends first.
      conversion.reset();
      launch_async_teardown(encoder, session);
      session.reset();
    };

    {
      // Gives the encoder a valid picture before the first capture, so a repeat or an early IDR
      // request has something to encode.
      auto dummy = display->allocate_image();
      if (!dummy || display->dummy_img(dummy.get()) != 0 || session->transfer_image(*dummy) != 0) {
        finish();
        return;
      }
    }
    // A software encoder on few threads converts the next image while it
    // encodes this one; other sessions convert, then encode.
    conversion = start_conversion_stage(*session, images);

    while (true) {
      // A re-initialisation is ignored until the frame counter has passed 1, so a new stream still
      // gets its first frame out.
      if (shutdown_event->peek() || !images->is_open() || (reinit_event.peek() && frame_nr > 1)) {
        break;
      }

      if (config.browser_stream && browser_bitrate_event->peek()) {
        // Taking the request also discards one that is refused. An accepted one ends this session,
        // as the bitrate and size are set when a session opens; the raised IDR event stays for the
        // next loop on the same mail.
        if (auto request = browser_bitrate_event->take(std::chrono::milliseconds {0});
            request && browser_request_acceptable(*request, config)) {
          config.bitrate = request->bitrate;
          config.width = request->width;
          config.height = request->height;
          idr_event->set(true);
          break;
        }
      }

      // Drained completely before encoding, so the next frame does not refer to any range reported
      // as lost so far.
      while (invalidate_ref_frames_events->peek()) {
        if (auto range = invalidate_ref_frames_events->take(std::chrono::milliseconds {0})) {
          session->invalidate_ref_frame_range(range->first, range->second);
        }
      }

      bool encode_now = false;
      if (idr_event->peek()) {
        idr_event->clear();
        session->request_idr_frame();
        frame_timestamp.reset();
        session->stages = {};
        // With no new image on its way, the current picture is encoded at once instead of after a
        // wait of up to repeat_period. Its old times were cleared above, since they describe an
        // earlier frame.
        encode_now = !(conversion ? conversion->picture_coming() : images->peek()) && repeat_allowed;
      }

      if (!encode_now) {
        auto next = conversion ? conversion->swap_in(repeat_period, frame_timestamp, session->stages) :
                                 take_and_convert(*images, repeat_period, frame_timestamp, *session);
        if (next == next_picture_e::failed) {
          BOOST_LOG(error_log) << "Could not convert image";
          break;
        }
        if (next == next_picture_e::converted) {
          session->stages.encoding = std::chrono::steady_clock::now();
        }
        else if (next == next_picture_e::closed || !images->is_open()) {
          break;
        }
        else if (!repeat_allowed) {
          // Nothing but the dummy picture is loaded yet, so the loop goes back to its checks and
          // waits again.
          continue;
        }
        else {
          // This frame repeats the last picture, whose capture times would make it look late.
          frame_timestamp.reset();
          session->stages = {};
        }
        // A request raised during the wait applies to this frame, not the one after it.
        if (idr_event->peek()) {
          idr_event->clear();
          session->request_idr_frame();
        }
      }

      // The number advances even if encoding fails, so it is not used twice.
      if (encode_and_push(frame_nr++, *session, packets, channel_data, frame_timestamp, config.browser_stream) != 0) {
        BOOST_LOG(error_log) << "Could not encode video packet";
        break;
      }

      // Sent once per session and only after a frame was encoded, so the settings reported are
      // ones the encoder has worked with.
      if (config.browser_stream && !applied_sent) {
        applied_sent = true;
        browser_bitrate_applied_event->set(browser_quality_t {config.bitrate, config.width, config.height});
      }
      // Withdraws an IDR request after its one frame; otherwise the following frames would be key
      // frames too.
      session->request_normal_frame();
      repeat_allowed = true;
    }

    finish();
  }

}  // namespace video
