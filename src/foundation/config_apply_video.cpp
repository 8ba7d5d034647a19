#include "foundation/config.h"
#include "foundation/config_apply_groups.h"
#include "foundation/config_readers.h"
#include "foundation/logging.h"

#include <utility>

namespace config {

  namespace {
    using word_table = std::initializer_list<std::pair<std::string_view, int>>;

    int lookup(word_table table, std::string_view word, int otherwise) {
      for (auto &[name, value] : table) {
        if (name == word) {
          return value;
        }
      }
      return otherwise;
    }

    int svtav1_preset_of(std::string_view sw_preset) {
      return lookup({{"veryslow", 1}, {"slower", 2}, {"slow", 4}, {"medium", 5}, {"fast", 7}, {"faster", 9},
                     {"veryfast", 10}, {"superfast", 11}, {"ultrafast", 12}},
                    sw_preset, 11);
    }

    int nvenc_twopass_of(std::string_view word) {
      word_table modes {{"disabled", nvenc_twopass_mode::disabled}, {"quarter_res", nvenc_twopass_mode::quarter_res},
                        {"full_res", nvenc_twopass_mode::full_res}};
      int mode = lookup(modes, word, -1);
      if (mode < 0) {
        BOOST_LOG(warning_log) << "config: unknown nvenc_twopass value: " << word;
        return nvenc_twopass_mode::quarter_res;
      }
      return mode;
    }

    int dd_configuration_option_of(std::string_view word) {
      return lookup({{"disabled", 0}, {"verify_only", 1}, {"ensure_active", 2}, {"ensure_primary", 3},
                     {"ensure_only_display", 4}},
                    word, 0);
    }

    int dd_auto_or_manual_of(std::string_view word) {
      return lookup({{"auto", 1}, {"manual", 2}}, word, 0);
    }

    int dd_hdr_option_of(std::string_view word) {
      return lookup({{"auto", 1}}, word, 0);
    }
  }  // namespace

  void apply_video_settings(setting_table &table) {
    read_integer(table, "qp", video.qp);
    read_integer_in_range(table, "hevc_mode", video.hevc_mode, 0, 3);
    read_integer_in_range(table, "av1_mode", video.av1_mode, 0, 3);
    read_integer(table, "min_threads", video.min_threads);
    read_string(table, "sw_preset", video.sw_preset);
    if (!video.sw_preset.empty()) {
      video.svtav1_preset = svtav1_preset_of(video.sw_preset);
    }
    read_string(table, "sw_tune", video.sw_tune);

    read_integer_in_range(table, "nvenc_preset", video.nvenc_preset, 1, 7);
    read_integer_in_range(table, "nvenc_vbv_increase", video.nvenc_vbv_increase, 0, 400);
    read_flag(table, "nvenc_spatial_aq", video.nvenc_spatial_aq);
    read_mapped(table, "nvenc_twopass", video.nvenc_twopass, nvenc_twopass_of);
    read_flag(table, "nvenc_h264_cavlc", video.nvenc_h264_cavlc);
    consume_settings(table, {"nvenc_realtime_hags", "nvenc_opengl_vulkan_on_dxgi", "nvenc_latency_over_power"});
    derive_encoder_fields(video);

    // Encoder families of other platforms.
    consume_settings(table, {"qsv_preset", "qsv_coder", "qsv_slow_hevc", "amd_quality", "amd_rc", "amd_coder",
                             "amd_usage", "amd_preanalysis", "amd_vbaq", "amd_enforce_hrd", "vt_coder", "vt_software",
                             "vt_realtime"});
    read_flag(table, "vaapi_strict_rc_buffer", video.vaapi_strict_rc_buffer);
    consume_settings(table, {"vk_tune", "vk_rc_mode"});

    read_string(table, "capture", video.capture);
    read_string(table, "encoder", video.encoder);
    read_string(table, "adapter_name", video.adapter_name);
    read_string(table, "output_name", video.output_name);

    read_mapped(table, "dd_configuration_option", video.dd_configuration_option, dd_configuration_option_of);
    read_mapped(table, "dd_resolution_option", video.dd_resolution_option, dd_auto_or_manual_of);
    read_string(table, "dd_manual_resolution", video.dd_manual_resolution);
    read_mapped(table, "dd_refresh_rate_option", video.dd_refresh_rate_option, dd_auto_or_manual_of);
    read_string(table, "dd_manual_refresh_rate", video.dd_manual_refresh_rate);
    read_mapped(table, "dd_hdr_option", video.dd_hdr_option, dd_hdr_option_of);
    read_milliseconds(table, "dd_config_revert_delay", video.dd_config_revert_delay, 0);
    read_flag(table, "dd_config_revert_on_disconnect", video.dd_config_revert_on_disconnect);
    read_mode_remapping(table, "dd_mode_remapping", video.dd_mode_remapping);

    // Recomputed on every start: only a value in range survives.
    int hdr_toggle_delay = 0;
    read_integer_in_range(table, "dd_wa_hdr_toggle_delay", hdr_toggle_delay, 0, 3000);
    video.dd_wa_hdr_toggle_delay = std::chrono::milliseconds {hdr_toggle_delay};

    read_integer(table, "max_bitrate", video.max_bitrate);
    read_real_in_range(table, "minimum_fps_target", video.minimum_fps_target, 0, 1000);
  }

}  // namespace config
