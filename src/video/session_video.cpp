/*
 * Takes a stream from the encoder choice to its end along one of two paths. With a separate
 * capture thread, the stream registers an image slot with that thread, waits for a display, and
 * encodes on its own thread, starting over with a new device whenever an encode run returns;
 * otherwise the synchronous path gets it. Both paths share the stream's mail events, and
 * "shutdown" is raised on the way out, failed starts included.
 */
#include "session_video.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/thread_priority.h"
#include "video/capture_thread.h"
#include "video/encode_session_open.h"
#include "video/encoder_probe.h"
#include "video/stream_records.h"
#include "video/sync_capture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace video {

  namespace {
    using namespace std::chrono_literals;

    constexpr auto retry_pause = 100ms;

    // Changes the caller's copy of the config, so it has to run before a path copies that config
    // on. The static flag limits the warning to once per process, while the downgrade applies to
    // each matching stream.
    void force_sdr_on_kms_vaapi(config_t &config, const encoder_t *encoder) {
      static std::atomic<bool> warned {false};
      if (config.dynamic_range <= 0 || !encoder || config::video.capture != "kms" || encoder->name != "vaapi") {
        return;
      }
      if (!warned.exchange(true)) {
        BOOST_LOG(warning_log) << "KMS+VAAPI: forcing 8-bit streaming (disabling 10-bit/HDR) due to a stability workaround for some AMD systems";
      }
      config.dynamic_range = 0;
    }

    // The current display, or null once the stream or capture has ended.
    std::shared_ptr<platf::display_t> wait_for_display(capture_thread_async_ctx_t &ctx, const image_slot_t &images) {
      // Either queue closing ends the wait. While a reinit is pending the old display may still be
      // reachable, so it is not asked for until the event is gone.
      while (images->is_open() && ctx.capture_ctx_queue->is_open()) {
        if (ctx.reinit_event.peek()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        {
          auto lock = ctx.display_wp.lock();
          if (auto display = ctx.display_wp->lock()) {
            return display;
          }
        }
        // Not made yet: look again without sleeping, but let the capture thread run.
        std::this_thread::yield();
      }
      return nullptr;
    }
  }  // namespace

  void run_async_video(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets) {
    auto shutdown_event = mail->get_or_create_event<bool>("shutdown");
    auto images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();

    auto finish = [&] {
      images->close();
      shutdown_event->set(true);
    };

    auto capture = async_capture().ref();
    if (!capture) {
      finish();
      return;
    }

    // The capture thread gets the same slot this stream reads from, so closing it in finish() is
    // visible on both sides.
    capture->capture_ctx_queue->push(capture_ctx_t {images, config});
    if (capture->capture_ctx_queue->is_open()) {
      // Declared outside the loop so that frame numbers run on across encoder restarts.
      int frame_nr = 1;
      auto touch_port_event = mail->get_or_create_event<input::touch_port_t>("touch_port");
      auto hdr_event = mail->get_or_create_event<hdr_info_t>("hdr");
      platf::apply_thread_priority(2);

      auto &encoder = *capture->encoder_p;
      while (!shutdown_event->peek()) {
        // Scoped to one pass: this stream's reference to the display is dropped before it waits
        // for the next one.
        auto display = wait_for_display(*capture, images);
        if (!display) {
          break;
        }
        auto device = make_encode_device(*display, encoder, config);
        if (!device) {
          break;
        }
        post_stream_records(touch_port_event, hdr_event, *display, *device, config);
        int first_frame = frame_nr;
        encode_run(frame_nr, mail, images, config, display, std::move(device), capture->reinit_event, encoder,
                   channel_data, packets);
        if (frame_nr == first_frame && !capture->reinit_event.peek()) {
          // The session could not even start: try again, but not in a tight loop.
          std::this_thread::sleep_for(retry_pause);
        }
      }
    }

    // The capture reference goes first, so whoever waits for "shutdown" finds it already released.
    capture.reset();
    finish();
  }

  void run_session_video(safe::mail_t mail, void *channel_data, packet_queue_t packets, config_t config) {
    auto *encoder = chosen_encoder();
    force_sdr_on_kms_vaapi(config, encoder);

    auto idr_event = mail->get_or_create_event<bool>("idr");
    // Raised before either path starts, so a key-frame request is already pending when the first
    // frame is encoded.
    idr_event->set(true);

    if (!encoder) {
      BOOST_LOG(error_log) << "No working encoder has been chosen; the stream gets no video";
      mail->get_or_create_event<bool>("shutdown")->set(true);
      return;
    }
    if (encoder->has(SEPARATE_CAPTURE_THREAD)) {
      run_async_video(std::move(mail), config, channel_data, std::move(packets));
      return;
    }
    run_sync_video(std::move(mail), config, channel_data, std::move(packets), std::move(idr_event));
  }

}  // namespace video
