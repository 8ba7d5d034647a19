// The host's settings as the configuration page offers them, grouped, each
// with the default the host uses when the file does not name it, and every
// other name the host reads (so that only names it does not know are
// flagged).
"use strict";

const VeltraneSettings = (() => {
  const flag = (name, label, on) => ({ name, label, kind: "flag", default: on ? "enabled" : "disabled" });
  const text = (name, label, defaultText) => ({ name, label, kind: "text", defaultText });
  const number = (name, label, value, min, max, unit) => ({ name, label, kind: "number", default: String(value), min, max, unit });
  const choice = (name, label, value, options) => ({ name, label, kind: "choice", default: value, options });

  const levels = [["verbose", "verbose"], ["debug", "debug"], ["info", "info"], ["warning", "warning"], ["error", "error"],
                  ["fatal", "fatal"], ["none", "none"]];
  const locales = [["bg", "Български"], ["cs", "Čeština"], ["de", "Deutsch"], ["en", "English"], ["en_GB", "English (UK)"],
                   ["en_US", "English (US)"], ["es", "Español"], ["fr", "Français"], ["hu", "Magyar"], ["it", "Italiano"],
                   ["ja", "日本語"], ["ko", "한국어"], ["pl", "Polski"], ["pt", "Português"], ["pt_BR", "Português (Brasil)"],
                   ["ru", "Русский"], ["sv", "Svenska"], ["tr", "Türkçe"], ["uk", "Українська"], ["vi", "Tiếng Việt"],
                   ["zh", "中文"], ["zh_TW", "中文 (台灣)"]];
  const codecModes = [["0", "when the encoder supports it"], ["1", "never"], ["2", "8-bit"], ["3", "8-bit and 10-bit"]];
  const presets = ["ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"];

  const groups = [
    { id: "general", title: "General", settings: [
      text("veltrane_name", "Host name shown to clients", "this computer's name"),
      choice("locale", "Language", "en", locales),
      choice("min_log_level", "Log level", "info", levels),
      flag("system_tray", "Icon in the system tray", true),
    ] },
    { id: "network", title: "Network", settings: [
      number("port", "Base port", 47989, 1019, 65514),
      choice("address_family", "Address family", "ipv4", [["ipv4", "IPv4"], ["both", "IPv4 and IPv6"]]),
      choice("origin_web_ui_allowed", "Web interface reachable from", "wan",
             [["pc", "this computer"], ["lan", "the local network"], ["wan", "anywhere"]]),
      flag("upnp", "Map the ports on the router (UPnP)", false),
    ] },
    { id: "sign-in", title: "Sign-in", settings: [
      choice("auth_method", "Pairing method", "both", [["both", "PIN or account"], ["pin", "PIN only"], ["password", "Account only"]]),
      number("password_min_length", "Shortest account password", 8, 1, 4096, "characters"),
      Object.assign(number("token_lifetime_days", "Bearer tokens of account pairings expire after (days, 0: never; the device stays paired)", 0, 0, 3650), { defaultText: "never" }),
    ] },
    { id: "video", title: "Video", settings: [
      choice("encoder", "Encoder", "", [["nvenc", "NVIDIA (NVENC)"], ["vaapi", "VA-API"], ["software", "software"]]),
      choice("sw_preset", "Software encoder preset", "superfast", presets.map((p) => [p, p])),
      choice("hevc_mode", "HEVC", "0", codecModes),
      choice("av1_mode", "AV1", "0", codecModes),
      number("min_threads", "Fewest encoder threads", 2, 1, 64),
      Object.assign(number("max_bitrate", "Bitrate cap (kbps, 0: none)", 0, 0, 1000000), { defaultText: "no cap" }),
    ] },
    { id: "audio", title: "Audio", settings: [
      text("audio_sink", "Audio sink", "chosen by the host"),
      text("virtual_sink", "Virtual sink", "none"),
      flag("stream_audio", "Stream the audio", true),
    ] },
    { id: "input", title: "Input", settings: [
      flag("keyboard", "Keyboard", true),
      flag("mouse", "Mouse", true),
      flag("controller", "Gamepads", true),
      choice("gamepad", "Gamepad type", "auto", [["auto", "automatic"], ["xone", "Xbox One"], ["ds5", "DualSense"], ["switch", "Switch Pro"]]),
    ] },
    { id: "files", title: "File transfer", settings: [
      flag("file_transfer_enable", "Clients may send files", false),
      text("file_transfer_dir", "Folder for received files", "your Downloads folder"),
      number("file_transfer_max_mb", "Largest file", 100, 0, 10240, "MiB"),
      flag("file_download_enable", "Clients may download files", false),
      text("file_download_dir", "Folder offered for downloads", "none"),
    ] },
    { id: "browser", title: "Browser streaming", settings: [
      flag("browser_enable", "Stream to browsers", false),
      number("browser_port", "Browser HTTPS port", 8443, 1024, 65535),
      choice("browser_tls_mode", "Certificate", "automatic", [["automatic", "automatic (Let's Encrypt)"], ["manual", "my own certificate"]]),
      text("browser_public_ip", "Public address", "found automatically"),
      text("browser_acme_email", "Contact address for the certificate", "none"),
      flag("browser_https_agree_tos", "I accept the Let's Encrypt Subscriber Agreement", false),
      Object.assign(text("browser_origin", "Address browsers use (https://name:port)", "none"), { manual: true }),
      Object.assign(text("browser_tls_cert", "Certificate file (PEM)", "none"), { manual: true }),
      Object.assign(text("browser_tls_key", "Private key file (PEM)", "none"), { manual: true }),
    ] },
    { id: "voice", title: "Voice chat", settings: [
      flag("sonobus_enable", "Voice companion (SonoBus)", false),
    ] },
    { id: "vm", title: "Virtual machines", settings: [
      flag("vm_enabled", "Virtual machine hosting", true),
      text("vm_image_dir", "Disk image folder", "/var/lib/libvirt/images"),
      text("vm_iso_dir", "ISO folder", "/var/lib/libvirt/images/isos"),
      text("vm_default_bridge", "Network bridge", "virbr0"),
    ] },
  ];

  const otherNames = `qp sw_tune nvenc_preset nvenc_twopass nvenc_vbv_increase nvenc_spatial_aq nvenc_h264_cavlc
    nvenc_realtime_hags nvenc_opengl_vulkan_on_dxgi nvenc_latency_over_power qsv_preset qsv_coder qsv_slow_hevc
    amd_quality amd_rc amd_coder amd_usage amd_preanalysis amd_vbaq amd_enforce_hrd vt_coder vt_software vt_realtime
    vaapi_strict_rc_buffer vk_tune vk_rc_mode capture adapter_name output_name dd_configuration_option
    dd_resolution_option dd_manual_resolution dd_refresh_rate_option dd_manual_refresh_rate dd_hdr_option
    dd_config_revert_delay dd_config_revert_on_disconnect dd_mode_remapping dd_wa_hdr_toggle_delay minimum_fps_target
    install_steam_audio_drivers ping_timeout lan_encryption_mode wan_encryption_mode file_apps fec_percentage
    keybindings key_rightalt_to_key_win back_button_timeout key_repeat_frequency key_repeat_delay
    ds4_back_as_touchpad_click motion_as_ds4 touchpad_as_ds4 ds5_vinput_randomize_mac always_send_scancodes
    high_resolution_scrolling native_pen_touch pkey cert log_path file_state auth_db_path enable_https_pair_pre_auth
    credentials_file external_ip global_prep_cmd notify_pre_releases flags account_pairing_pin browser_executable
    sonobus_path sonobus_output_device sonobus_default_source sonobus_server_port sonobus_connection_mode
    sonobus_public_server sonobus_set_default_source sonobus_portmap sonobus_virtual_audio vm_gpu_pci_id
    vm_gpu_audio_pci_id vm_proxy_port_start vm_proxy_port_end vm_shutdown_cooldown_seconds vm_libvirt_uri
    vm_state_dir vm_virsh_path vm_sudo_path vm_system_root vm_preflight_helper`.split(/\s+/);

  const offered = groups.flatMap((group) => group.settings);
  const known = new Set(offered.map((setting) => setting.name).concat(otherNames));

  // What the page shows for a setting the file leaves to the host.
  function defaultText(setting) {
    if (setting.defaultText !== undefined) {
      return setting.defaultText;
    }
    if (setting.kind === "flag") {
      return setting.default === "enabled" ? "on" : "off";
    }
    if (setting.kind === "choice") {
      const option = setting.options.find(([value]) => value === setting.default);
      return option ? option[1] : "chosen by the host";
    }
    return setting.default + (setting.unit ? " " + setting.unit : "");
  }

  return { groups, offered, isKnown: (name) => known.has(name), defaultText };
})();
