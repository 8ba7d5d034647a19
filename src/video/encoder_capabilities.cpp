// Capability check of one encoder: fixed test configurations, each encoded
// for one frame on a real capture display.
#include "encoder_probe.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/common.h"
#include "video/display_list.h"
#include "video/encode_loop.h"
#include "video/encode_session_open.h"
#include "video/parameter_sets.h"
#include "video/probe_run.h"

namespace video {

  namespace {
    // Fields: width, height, frame rate, kbps, slices, reference frames,
    // colour-space mode, video format, dynamic range, chroma.
    config_t limited_references(int format) {
      return {1920, 1080, 60, 1000, 1, 1, 1, format, 0, 0};
    }
    // With 0 reference frames the session leaves the number to the encoder; the limited variant
    // asks for exactly 1.
    config_t automatic_references(int format) {
      return {1920, 1080, 60, 1000, 1, 0, 1, format, 0, 0};
    }
    const config_t h264_444 {1920, 1080, 60, 1000, 1, 0, 1, 0, 0, 1};
    config_t hdr_configuration(int format, int chroma) {
      return {1920, 1080, 60, 1000, 1, 0, 3, format, 1, chroma};
    }

    // Sets one bit per capability: a count of 5 would give 32 - 1 = 31, five ones.
    constexpr capability_bits_t all_bits {(1u << static_cast<int>(capability_e::count)) - 1};

    // Results 1 and -1 give true, 1 and 0 give false. Two failures also give true, but the codec
    // then isn't marked as passed.
    bool vui_of_both(int first, int second) {
      // A failed probe (-1) has bit 0 set, so it does not clear the bit.
      return (first & 1) && (second & 1);
    }

    // One encoder's check, with the display it probes on.
    struct checker_t {
      probe_run_t &run;
      encoder_t &encoder;
      std::shared_ptr<platf::display_t> display;
      bool unsupported = false;  // said so instead of "failed"

      // A reference into the run's own set, so each bit set here is seen by the next probe.
      capability_bits_t &bits(int format) { return run.bits_of(encoder)[format]; }
      void set(int format, capability_e capability, bool on) { bits(format)[static_cast<int>(capability)] = on; }
      bool has(int format, capability_e capability) { return video::has(bits(format), capability); }

      // Asks the display only; no session is opened.
      bool feeds(const config_t &config) {
        return display->supports_codec(codec_of(encoder, config.video_format).name, config);
      }
      int probe(const config_t &config) { return probe_encode(*display, encoder, config, bits(config.video_format)); }

      // Replaces the display held so far with one opened for this configuration.
      bool open_display(const config_t &config) {
        std::vector<std::string> names;
        int index = -1;
        auto kind = encoder.platform_formats->dev_type;
        refresh_displays(kind, names, index);
        reset_display(display, kind, display_name_at(names, index), config);
        return display != nullptr;
      }

      // HEVC or AV1 after H.264; `h264_limited` is H.264's limited result.
      void check_second_codec(int format, bool tested, int h264_limited) {
        auto &codec = codec_of(encoder, format);
        if (!tested) {
          // Clears the bits that check had switched on for the test.
          bits(format).reset();
          return;
        }
        if (!feeds(limited_references(format))) {
          BOOST_LOG(info_log) << "Encoder " << logging::wrap_in_brackets(codec.name) << " is not supported on this GPU";
          bits(format).reset();
          return;
        }
        int limited = probe(limited_references(format));
        int automatic = limited;
        if (h264_limited < 0 && limited < 0) {
          automatic = probe(automatic_references(format));
        }
        set(format, capability_e::vui_parameters, vui_of_both(limited, automatic));
        set(format, capability_e::ref_frames_restrict, limited >= 0);
        set(format, capability_e::passed, limited >= 0 || automatic >= 0);
      }

      // Tries HDR together with 4:4:4 first, as one success there proves both. If that fails,
      // 4:4:4 is switched off and HDR is probed alone, so for these codecs 4:4:4 is reported only
      // where it works in HDR.
      void check_hdr_and_yuv444(int format) {
        if (!has(format, capability_e::passed)) {
          return;
        }
        if (encoder.has(YUV444_CAPABLE)) {
          auto config = hdr_configuration(format, 1);
          if (feeds(config) && probe(config) >= 0) {
            set(format, capability_e::dynamic_range, true);
            set(format, capability_e::yuv444, true);
            return;
          }
        }
        set(format, capability_e::yuv444, false);
        auto config = hdr_configuration(format, 0);
        set(format, capability_e::dynamic_range, feeds(config) && probe(config) >= 0);
      }

      // H.264 decides: if it fails, the whole encoder fails, whereas HEVC and AV1 failures only
      // clear their own bits.
      bool check(bool expect_failure) {
        BOOST_LOG(info_log) << "Trying encoder " << logging::wrap_in_brackets(encoder.name);

        // A mode of eight_bit or above asks for the test outright. In automatic mode it runs
        // unless the encoder wants HEVC and AV1 only on request.
        bool test_hevc = run.hevc_mode >= codec_mode::eight_bit ||
                         (run.hevc_mode == codec_mode::automatic && !encoder.has(HEVC_AV1_ON_REQUEST));
        bool test_av1 = run.av1_mode >= codec_mode::eight_bit ||
                        (run.av1_mode == codec_mode::automatic && !encoder.has(HEVC_AV1_ON_REQUEST));

        // Everything counts as working while the test sessions open.
        for (int format = 0; format < 3; ++format) {
          // open_avcodec_session refuses a configuration whose bit is off, so a cleared set would
          // make each probe fail before it encoded anything.
          bits(format) = all_bits;
        }

        if (!open_display(automatic_references(0))) {
          return false;
        }
        if (!feeds(automatic_references(0))) {
          BOOST_LOG(info_log) << "Encoder " << logging::wrap_in_brackets(encoder.name) << " is not supported on this GPU";
          unsupported = true;
          return false;
        }

        // An encoder expected to fail gets the automatic probe first, so a failure costs one
        // session and not two. The limited probe follows only if that passes, to learn about
        // reference limits. Otherwise the limited probe comes first, and its success stands for
        // both results.
        int limited = -1;
        if (!expect_failure) {
          limited = probe(limited_references(0));
        }
        int automatic = limited;
        if (limited < 0) {
          automatic = probe(automatic_references(0));
          if (automatic < 0) {
            return false;
          }
          if (expect_failure) {
            limited = probe(limited_references(0));
          }
        }
        set(0, capability_e::vui_parameters, vui_of_both(limited, automatic));
        set(0, capability_e::ref_frames_restrict, limited >= 0);
        set(0, capability_e::passed, true);

        // Both take H.264's limited result, so they have to run after it is known.
        check_second_codec(1, test_hevc, limited);
        check_second_codec(2, test_av1, limited);

        if (encoder.has(YUV444_CAPABLE)) {
          set(0, capability_e::yuv444, feeds(h264_444) && probe(h264_444) >= 0);
        }
        else {
          set(0, capability_e::yuv444, false);
        }

        if (config::video.capture == "kms" && encoder.name == "vaapi") {
          set(0, capability_e::dynamic_range, false);
          // The bits are still on from the start of the check, so skipping the probe means
          // clearing them by hand.
          for (int format : {1, 2}) {
            set(format, capability_e::dynamic_range, false);
            set(format, capability_e::yuv444, false);
          }
          BOOST_LOG(warning_log) << "KMS+VAAPI: skipping 10-bit/HDR probe due to a stability workaround for some AMD systems";
        }
        else {
          // The display held so far was opened for an SDR configuration. If it can't be reopened
          // for HDR, the encoder fails as a whole, even though H.264 has passed.
          if (!open_display(hdr_configuration(1, 0))) {
            return false;
          }
          set(0, capability_e::dynamic_range, false);
          check_hdr_and_yuv444(1);
          check_hdr_and_yuv444(2);
        }

        // Clearing the bit makes later sessions rewrite the parameter sets whatever the probes
        // found. AV1 is left out because it has no rewrite mode.
        if (config::host.flags & config::flag::force_video_header_replace) {
          set(0, capability_e::vui_parameters, false);
          set(1, capability_e::vui_parameters, false);
        }
        if (!has(0, capability_e::vui_parameters)) {
          BOOST_LOG(warning_log) << encoder.name << ": h264 missing sps->vui parameters";
        }
        if (has(1, capability_e::passed) && !has(1, capability_e::vui_parameters)) {
          BOOST_LOG(warning_log) << encoder.name << ": hevc missing sps->vui parameters";
        }
        return true;
      }
    };
  }  // namespace

  void log_encoder_failed(const encoder_t &encoder) {
    BOOST_LOG(info_log) << "Encoder " << logging::wrap_in_brackets(encoder.name) << " failed";
  }

  bool check_encoder_capabilities(probe_run_t &run, encoder_t &encoder, bool expect_failure) {
    checker_t checker {run, encoder, nullptr};
    if (checker.check(expect_failure)) {
      return true;
    }
    // An unsupported encoder has already been logged as such.
    if (!checker.unsupported) {
      log_encoder_failed(encoder);
    }
    // A failed check publishes "nothing works", never the set it stopped in.
    for (auto &bits : run.bits_of(encoder)) {
      bits.reset();
    }
    return false;
  }

  // Gives -1 on failure, 0 when a key frame came out without a VUI, and 1 when it has one. Callers
  // test for >= 0 to see whether the encoder works and use bit 0 for the VUI.
  int probe_encode(platf::display_t &display, encoder_t &encoder, const config_t &config,
                   const capability_bits_t &capabilities) {
    auto device = make_encode_device(display, encoder, config);
    if (!device) {
      return -1;
    }
    auto session = create_encode_session(display, encoder, config, display.width, display.height, std::move(device),
                                         capabilities);
    if (!session) {
      return -1;
    }
    auto img = display.allocate_image();
    if (!img || display.dummy_img(img.get()) != 0 || session->transfer_image(*img) != 0) {
      return -1;
    }
    // The first packet is checked for being a key frame below, so one is requested explicitly.
    session->request_idr_frame();

    // A queue of the probe's own: the process-wide one carries the packets of
    // running streams, which the probe must neither take nor add to.
    auto packets = std::make_shared<safe::queue_t<packet_t>>(32);
    // An encoder that holds frames back gets a few more; one that never
    // delivers fails the probe instead of hanging it.
    constexpr int max_attempts = 64;
    // Sends the same picture under the same frame number until a packet appears. After 64 encodes
    // without one, the next pass gives up.
    for (int attempt = 0; !packets->has_items(); ++attempt) {
      if (attempt == max_attempts || encode_and_push(1, *session, packets, nullptr, std::nullopt, false) != 0) {
        return -1;
      }
    }
    auto packet = packets->take();
    if (!packet->is_idr()) {
      BOOST_LOG(error_log) << "First packet type is not an IDR frame";
      return -1;
    }
    // AV1 has no SPS to inspect, so success is always 0 here.
    if (config.video_format == 2) {
      return 0;
    }
    auto *av_packet = dynamic_cast<packet_raw_avcodec *>(packet.get());
    // Packets that don't come from FFmpeg aren't parsed and count as having the VUI.
    if (!av_packet) {
      return 1;
    }
    auto codec = config.video_format == 1 ? bitstream::codec_t::hevc : bitstream::codec_t::h264;
    return bitstream::sps_has_vui(av_packet->av_packet.get(), codec) ? 1 : 0;
  }

}  // namespace video
