// Choosing the encoder: the configured one first, then the probe order,
// with the HEVC and AV1 demands of the configuration.
#include "encoder_probe.h"

#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/common.h"
#include "video/probe_run.h"

#include <algorithm>

namespace video {

  namespace {
    // Both failure texts start with "]" because report_codec_support prints "Encoder [" and the
    // encoder's name before them.
    struct codec_report_t {
      int format;
      const char *banner;
      const char *found;
      const char *main10_missing;
      const char *missing;
    };
    // Row position must equal format, since report_codec_support picks a row by
    // codec_reports[format]. Its loop visits formats 1 and 2, so the H.264 row can leave the
    // failure texts null.
    constexpr codec_report_t codec_reports[] {
      {0, "------  h264 ------", "Found H.264 encoder: ", nullptr, nullptr},
      {1, "------  hevc ------", "Found HEVC encoder: ", "] does not support HEVC Main10 on this system",
       "] does not support HEVC on this system"},
      {2, "------  av1 ------", "Found AV1 encoder: ", "] does not support AV1 Main10 on this system",
       "] does not support AV1 on this system"},
    };

    // Returns a reference so that report_codec_support can reset the mode inside the run. Whatever
    // is not 1 yields the AV1 mode, so format 0 must not be passed.
    std::int32_t &mode_of(probe_run_t &run, int format) {
      return format == 1 ? run.hevc_mode : run.av1_mode;
    }

    // Reconciles the demanded modes with what the chosen encoder can do; a
    // mode reset to automatic is resolved at the end of the choice.
    void report_codec_support(probe_run_t &run, encoder_t &encoder) {
      for (int format : {1, 2}) {
        auto &report = codec_reports[format];
        auto &mode = mode_of(run, format);
        // A reset does not give up the codec: if HEVC is demanded as ten_bit and the encoder
        // passed HEVC without dynamic_range, the mode becomes automatic and resolved_mode later
        // turns it into eight_bit.
        if (mode == codec_mode::ten_bit && !run.has(encoder, format, capability_e::dynamic_range)) {
          BOOST_LOG(warning_log) << "Encoder [" << encoder.name << report.main10_missing;
          mode = codec_mode::automatic;
        }
        else if (mode == codec_mode::eight_bit && !run.has(encoder, format, capability_e::passed)) {
          BOOST_LOG(warning_log) << "Encoder [" << encoder.name << report.missing;
          mode = codec_mode::automatic;
        }
      }
    }

    bool no_device_active() {
      auto devices = display_device::list_display_devices();
      // std::none_of is true for an empty range, so without this test a system that lists no
      // devices would count as having none active and the probe would stop.
      if (devices.empty()) {
        return false;
      }
      return std::none_of(devices.begin(), devices.end(), [](const auto &device) {
        return device.info.has_value();
      });
    }

    // A mode below eight_bit asks nothing of the encoder, and ten_bit adds a test of
    // dynamic_range. One unmet demand is enough to refuse, so with HEVC and AV1 both demanded the
    // encoder must offer both.
    bool meets_demands(probe_run_t &run, encoder_t &encoder) {
      auto demanded = [](std::int32_t mode) {
        return mode >= codec_mode::eight_bit;
      };
      if (demanded(run.hevc_mode) && !run.has(encoder, 1, capability_e::passed)) {
        return false;
      }
      if (demanded(run.av1_mode) && !run.has(encoder, 2, capability_e::passed)) {
        return false;
      }
      if (run.hevc_mode == codec_mode::ten_bit && !run.has(encoder, 1, capability_e::dynamic_range)) {
        return false;
      }
      if (run.av1_mode == codec_mode::ten_bit && !run.has(encoder, 2, capability_e::dynamic_range)) {
        return false;
      }
      return true;
    }

    void log_chosen(probe_run_t &run, encoder_t &encoder) {
      for (auto &report : codec_reports) {
        if (report.format != 0 && !run.has(encoder, report.format, capability_e::passed)) {
          continue;
        }
        BOOST_LOG(debug_log) << report.banner;
        for (int bit = 0; bit < static_cast<int>(capability_e::count); ++bit) {
          auto capability = static_cast<capability_e>(bit);
          BOOST_LOG(debug_log) << capability_name(capability)
                               << (run.has(encoder, report.format, capability) ? ": supported" : ": unsupported");
        }
        BOOST_LOG(debug_log) << "-------------------";
        BOOST_LOG(info_log) << report.found << codec_of(encoder, report.format).name << " "
                            << logging::wrap_in_brackets(encoder.name);
      }
    }

    // A demanded mode goes through untouched, because meets_demands or report_codec_support has
    // already held it against the encoder. For automatic the bits decide: passed without
    // dynamic_range gives eight_bit.
    std::int32_t resolved_mode(probe_run_t &run, encoder_t &encoder, int format) {
      auto mode = mode_of(run, format);
      if (mode != codec_mode::automatic) {
        return mode;
      }
      if (!run.has(encoder, format, capability_e::passed)) {
        return codec_mode::unsupported;
      }
      return run.has(encoder, format, capability_e::dynamic_range) ? codec_mode::ten_bit : codec_mode::eight_bit;
    }
  }  // namespace

  // Returns 0 with run.chosen set, or -1. The early -1 leaves the run as it came, earlier choice
  // included; the late one leaves run.chosen null.
  int find_working_encoder(probe_run_t &run) {
    if (no_device_active()) {
      BOOST_LOG(error_log) << "No display devices are active at the moment! Cannot probe the encoders.";
      return -1;
    }

    // Plain auto makes a copy, so drop can erase from it without shortening the shared static
    // order.
    auto candidates = encoder_probe_order();

    // An earlier choice is kept, along with its resolved modes, unless its flags ask for a fresh
    // probe, as those of software do, or the platform requires one.
    if (run.chosen && !run.chosen->has(REPROBE_ALWAYS) && !platf::encoder_reprobe_required()) {
      return 0;
    }

    auto *previous = run.chosen;
    run.chosen = nullptr;
    run.ref_frame_invalidation = false;
    // The incoming modes may be results of an earlier probe. Going back to the configuration keeps
    // an old ten_bit result from being taken for a demand.
    run.hevc_mode = config::video.hevc_mode;
    run.av1_mode = config::video.av1_mode;

    // On a first probe previous is null and no failure is expected. If nvenc was chosen before,
    // the check of vaapi gets true and that of nvenc gets false.
    auto expect_failure = [previous](encoder_t *encoder) {
      return previous != nullptr && previous != encoder;
    };
    // A failed encoder leaves the list so that the later passes do not test it again.
    auto drop = [&candidates](encoder_t *encoder) {
      candidates.erase(std::remove(candidates.begin(), candidates.end(), encoder), candidates.end());
    };

    if (!config::video.encoder.empty()) {
      auto found = std::find_if(candidates.begin(), candidates.end(), [](encoder_t *encoder) {
        return encoder->name == config::video.encoder;
      });
      if (found != candidates.end()) {
        auto *encoder = *found;
        // A configured encoder that works wins even if it lacks a demanded codec: the mode gives
        // way, not the encoder.
        if (check_encoder_capabilities(run, *encoder, expect_failure(encoder))) {
          report_codec_support(run, *encoder);
          run.chosen = encoder;
        }
        else {
          drop(encoder);
        }
      }
      if (!run.chosen) {
        BOOST_LOG(error_log) << "Couldn't find any working encoder matching " << logging::wrap_in_brackets(config::video.encoder);
      }
    }

    BOOST_LOG(info_log) << "// Testing for available encoders, this may generate errors. You can safely ignore those errors. //";

    if (!run.chosen && (run.hevc_mode >= codec_mode::eight_bit || run.av1_mode >= codec_mode::eight_bit)) {
      // The loop walks a copy because drop erases from candidates, which would invalidate the
      // iterators of a loop over candidates itself.
      for (auto *encoder : std::vector<encoder_t *> {candidates}) {
        if (!check_encoder_capabilities(run, *encoder, expect_failure(encoder))) {
          drop(encoder);
          continue;
        }
        // An encoder that works but misses a demand stays in candidates, so the last pass can
        // still take it.
        if (meets_demands(run, *encoder)) {
          run.chosen = encoder;
          break;
        }
      }
      if (!run.chosen) {
        BOOST_LOG(error_log) << "Couldn't find any working encoder that meets HEVC/AV1 requirements";
      }
    }

    if (!run.chosen) {
      for (auto *encoder : std::vector<encoder_t *> {candidates}) {
        if (check_encoder_capabilities(run, *encoder, expect_failure(encoder))) {
          report_codec_support(run, *encoder);
          run.chosen = encoder;
          break;
        }
        drop(encoder);
      }
    }

    if (!run.chosen) {
      BOOST_LOG(fatal_log) << "Unable to find display or encoder during startup.";
      bool chosen_by_hand = !config::video.adapter_name.empty() ||
                            !display_device::resolve_output_name(config::video.output_name).empty();
      if (chosen_by_hand) {
        BOOST_LOG(fatal_log) << "Please ensure your manually chosen GPU and monitor are connected and powered on.";
      }
      else {
        BOOST_LOG(fatal_log) << "Please check that a display is connected and powered on.";
      }
      return -1;
    }

    auto &encoder = *run.chosen;
    BOOST_LOG(info_log) << "";
    BOOST_LOG(info_log) << "// Ignore any errors mentioned above, they are not relevant. //";
    BOOST_LOG(info_log) << "";
    run.ref_frame_invalidation = encoder.has(REF_INVALIDATION);
    for (int format = 0; format < 3; ++format) {
      run.yuv444[format] = run.has(encoder, format, capability_e::passed) && run.has(encoder, format, capability_e::yuv444);
    }

    log_chosen(run, encoder);

    run.hevc_mode = resolved_mode(run, encoder, 1);
    run.av1_mode = resolved_mode(run, encoder, 2);
    return 0;
  }

}  // namespace video
