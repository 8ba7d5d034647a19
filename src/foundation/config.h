#pragma once
// Process-wide settings with their built-in defaults. The configuration
// reader fills them once at start-up, before any other subsystem starts;
// afterwards they are only read, without locks. Field names are the setting
// names; durations are milliseconds unless a field says otherwise.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config {

  // One entry of "global_prep_cmd" (and of an application's prep commands).
  struct prep_command {
    std::string do_cmd;
    std::string undo_cmd;
    bool elevated = false;
  };

  // One entry of "dd_mode_remapping"; texts as written.
  struct mode_remapping_entry {
    std::string requested_resolution;
    std::string requested_fps;
    std::string final_resolution;
    std::string final_refresh_rate;
  };

  struct mode_remapping {
    std::vector<mode_remapping_entry> mixed;
    std::vector<mode_remapping_entry> resolution_only;
    std::vector<mode_remapping_entry> refresh_rate_only;
  };

  // Host flag bits: command-line letters "0", "1", "2", "p"; each toggles.
  namespace flag {
    inline constexpr std::uint64_t pin_stdin = 1;  // read the pairing PIN from standard input
    inline constexpr std::uint64_t fresh_state = 2;  // neither load nor save paired-device state
    inline constexpr std::uint64_t force_video_header_replace = 4;
    inline constexpr std::uint64_t upnp = 8;
  }  // namespace flag

  namespace nvenc_twopass_mode {
    inline constexpr int disabled = 0;
    inline constexpr int quarter_res = 1;
    inline constexpr int full_res = 2;
  }  // namespace nvenc_twopass_mode

  struct video_t {
    int qp = 28;
    int hevc_mode = 0;
    int av1_mode = 0;
    int min_threads = 2;
    std::string sw_preset = "superfast";
    std::string sw_tune = "zerolatency";
    // Derived from sw_preset.
    std::optional<int> svtav1_preset = 11;

    int nvenc_preset = 1;
    int nvenc_twopass = nvenc_twopass_mode::quarter_res;
    int nvenc_vbv_increase = 0;  // percent
    bool nvenc_spatial_aq = false;
    bool nvenc_h264_cavlc = false;

    // Derived NVENC encoder options (derive_encoder_fields); the defaults
    // match the NVENC defaults above.
    int encoder_nvenc_preset = 12;
    int encoder_nvenc_multipass = 1;
    int encoder_h264_coder = 1;
    int encoder_spatial_aq = 0;
    int encoder_vbv_increase = 0;

    bool vaapi_strict_rc_buffer = false;

    std::string capture;  // capture back-end to force; empty: probe
    std::string encoder;  // encoder family to force; empty: probe
    std::string adapter_name;  // render node; empty: platform's choice
    std::string output_name;  // display output; empty: default

    int dd_configuration_option = 0;  // 0 disabled .. 4 ensure_only_display
    int dd_resolution_option = 1;  // 0 disabled, 1 auto, 2 manual
    std::string dd_manual_resolution;
    int dd_refresh_rate_option = 1;  // 0 disabled, 1 auto, 2 manual
    std::string dd_manual_refresh_rate;
    int dd_hdr_option = 1;  // 0 disabled, 1 auto
    std::chrono::milliseconds dd_config_revert_delay {3000};
    bool dd_config_revert_on_disconnect = false;
    mode_remapping dd_mode_remapping;
    std::chrono::milliseconds dd_wa_hdr_toggle_delay {0};

    int max_bitrate = 0;  // kbps; 0 or less: no cap
    double minimum_fps_target = 0;  // frames per second
  };

  // Computes the encoder_* fields from the NVENC settings.
  void derive_encoder_fields(video_t &video);

  struct stream_settings {
    std::chrono::milliseconds ping_timeout {10000};
    std::string file_apps;  // "apps.json" in the configuration directory
    int fec_percentage = 20;
    int lan_encryption_mode = 0;
    int wan_encryption_mode = 1;

    stream_settings();
  };

  struct audio_settings {
    std::string audio_sink;  // empty: the audio pipeline chooses
    bool stream_audio = true;
  };

  struct input_settings {
    // Client virtual-key code -> injected virtual-key code; generic Shift,
    // Control and Alt map to their left-hand keys.
    std::map<int, int> keybindings {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
    std::chrono::milliseconds back_button_timeout {-1};  // negative: off
    std::chrono::milliseconds key_repeat_delay {500};
    // Read from "key_repeat_frequency" (repeats per second) as its inverse.
    std::chrono::duration<double> key_repeat_period {1 / 24.9};
    std::string gamepad = "auto";
    bool motion_as_ds4 = true;
    bool touchpad_as_ds4 = true;
    bool ds5_vinput_randomize_mac = true;
    bool keyboard = true;
    bool mouse = true;
    bool controller = true;
    bool high_resolution_scrolling = true;
  };

  struct host_settings {
    std::string locale = "en";
    int min_log_level = 2;  // 0 verbose .. 5 fatal, 6 none
    std::uint64_t flags = 0;  // config::flag bits
    // Defaults to the resolved file_state; set by the reader.
    std::string credentials_file = "veltrane_state.json";

    // Web UI login, filled by the web credentials at start-up.
    std::string username;
    std::string password_hash;
    std::string salt;

    std::string config_file;  // "veltrane.conf" in the configuration directory

    // The command named on the command line ("--name") and what follows it.
    std::string command_name;
    int command_argc = 0;
    char **command_argv = nullptr;

    std::uint16_t port = 47989;
    std::string address_family = "ipv4";
    std::string log_path;  // "veltrane.log" in the configuration directory
    bool system_tray = true;
    std::vector<prep_command> global_prep_cmd;

    host_settings();
  };

  struct pairing_settings {
    std::string origin_web_ui_allowed = "wan";
    // Relative paths lie inside the configuration directory.
    std::string pkey = "credentials/cakey.pem";
    std::string cert = "credentials/cacert.pem";
    std::string veltrane_name;  // the machine's host name
    std::string file_state = "veltrane_state.json";
    // Four ASCII digits that clients pairing with account credentials (and
    // the host) run the PIN handshake with; the password check guards it.
    std::string account_pairing_pin = "0000";

    pairing_settings();
  };

  struct auth_settings {
    std::string auth_method = "both";  // "pin", "password" or "both"
    std::string auth_db_path;  // empty: the reader fills the default
    int password_min_length = 8;
    bool enable_https_pair_pre_auth = true;
    int token_lifetime_days = 0;  // 0: tokens do not expire
  };

  struct transfer_settings {
    bool file_transfer_enable = false;
    std::string file_transfer_dir;  // empty: the reader fills the default
    int file_transfer_max_mb = 100;  // units of 1 MiB
    bool file_download_enable = false;
    std::string file_download_dir;
  };

  struct browser_settings {
    bool browser_enable = false;
    int browser_port = 8443;
    std::string browser_origin;
    std::string browser_tls_cert;
    std::string browser_tls_key;
    std::string browser_executable;
    std::string browser_tls_mode = "automatic";
    bool browser_https_agree_tos = false;
    std::string browser_public_ip;
    std::string browser_acme_email;
  };

  struct voice_settings {
    bool sonobus_enable = false;
    std::string sonobus_path;  // empty: the voice companion searches for it
    std::string sonobus_output_device;
    std::string sonobus_default_source;
    int sonobus_server_port = 10999;
    std::string sonobus_connection_mode = "public";
    std::string sonobus_public_server = "aoo.sonobus.net:10998";
    bool sonobus_set_default_source = true;
    bool sonobus_portmap = true;
    bool sonobus_virtual_audio = true;
  };

  struct vm_settings {
    bool vm_enabled = true;
    std::string vm_image_dir = "/var/lib/libvirt/images";
    std::string vm_iso_dir = "/var/lib/libvirt/images/isos";
    std::string vm_default_bridge = "virbr0";
    std::string vm_gpu_pci_id;  // empty: the VM manager may discover it
    std::string vm_gpu_audio_pci_id;
    int vm_proxy_port_start = 48100;
    int vm_proxy_port_end = 48199;
    // Where the VM manager reaches libvirt (its connection, virsh's
    // "--connect" and the fixed shell commands), keeps "vm_ids.json", and
    // the sudo that schedules the VM start service.
    std::string vm_libvirt_uri = "qemu:///system";
    std::string vm_state_dir = "/var/lib/veltrane";
    std::string vm_sudo_path = "/usr/bin/sudo";
    // The tree below which sysfs, /proc/cmdline and the firmware files are
    // read; the GPU-start preflight helper (run by python3 -I); the virsh of
    // the read-only probes.
    std::string vm_system_root = "/";
    std::string vm_preflight_helper = "/usr/libexec/veltrane/gpu_preflight.py";
    std::string vm_virsh_path = "/usr/bin/virsh";
  };

  extern video_t video;
  extern stream_settings stream;
  extern audio_settings audio;
  extern input_settings input;
  extern host_settings host;
  extern pairing_settings pairing;
  extern auth_settings auth;
  extern transfer_settings transfer;
  extern browser_settings browser;
  extern voice_settings voice;
  extern vm_settings vm;

}  // namespace config
