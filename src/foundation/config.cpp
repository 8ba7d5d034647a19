#include "foundation/config.h"

#include "foundation/config_directory.h"
#include "foundation/host_name.h"

namespace config {

  namespace {
    std::string in_config_directory(const char *name) {
      return (config::config_directory() / name).string();
    }
  }  // namespace

  stream_settings::stream_settings(): file_apps(in_config_directory("apps.json")) {}

  host_settings::host_settings():
      config_file(in_config_directory("veltrane.conf")), log_path(in_config_directory("veltrane.log")) {}

  pairing_settings::pairing_settings(): veltrane_name(net::local_host_name()) {}

  void derive_encoder_fields(video_t &video) {
    video.encoder_nvenc_preset = video.nvenc_preset + 11;
    video.encoder_nvenc_multipass = video.nvenc_twopass == nvenc_twopass_mode::quarter_res ? 1 :
                                    video.nvenc_twopass == nvenc_twopass_mode::full_res    ? 2 :
                                                                                             0;
    video.encoder_h264_coder = video.nvenc_h264_cavlc ? 2 : 1;
    video.encoder_spatial_aq = video.nvenc_spatial_aq ? 1 : 0;
    video.encoder_vbv_increase = video.nvenc_vbv_increase;
  }

  video_t video;
  stream_settings stream;
  audio_settings audio;
  input_settings input;
  host_settings host;
  pairing_settings pairing;
  auth_settings auth;
  transfer_settings transfer;
  browser_settings browser;
  voice_settings voice;
  vm_settings vm;

}  // namespace config
