#include "foundation/config.h"
#include "foundation/config_apply_groups.h"
#include "foundation/config_directory.h"
#include "foundation/config_readers.h"
#include "foundation/logging.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace config {

  namespace {
    bool agreement_text(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      static constexpr std::string_view yes[] {"enabled", "enable", "true", "yes", "on", "1"};
      return std::find(std::begin(yes), std::end(yes), without_trailing_blanks(text)) != std::end(yes);
    }

    fs::path inside_config_directory(fs::path path) {
      return path.has_root_directory() ? path : config::config_directory() / path;
    }

    // A directory that cannot be made is reported; the feature that needs it
    // fails later, the rest of the configuration stands.
    void create_directory_or_warn(const fs::path &directory, std::string_view what) {
      std::error_code error;
      fs::create_directories(directory, error);
      if (error) {
        BOOST_LOG(warning_log) << "Failed to create " << what << " '" << directory.string() << "': " << error.message();
      }
    }

    void prepare_transfer_directory() {
      if (transfer.file_transfer_dir.empty()) {
        auto downloads = default_download_directory();
        transfer.file_transfer_dir =
          downloads.empty() ? (config::config_directory() / "transfers").string() : downloads.string();
      }
      auto directory = inside_config_directory(transfer.file_transfer_dir);
      transfer.file_transfer_dir = directory.string();
      create_directory_or_warn(directory, "file_transfer_dir");
    }

    fs::path home_expanded(const std::string &value) {
      const char *home = std::getenv("HOME");
      if (home) {
        if (value == "~") {
          return home;
        }
        if (value.rfind("~/", 0) == 0) {
          return fs::path {home} / value.substr(2);
        }
      }
      return value;
    }

    void prepare_vm_directory(std::string &field) {
      auto directory = inside_config_directory(home_expanded(field));
      create_directory_or_warn(directory, "VM directory");
      field = directory.string();
    }
  }  // namespace

  void apply_browser_settings(setting_table &table) {
    bool tls_mode_given = table.contains("browser_tls_mode");
    read_flag(table, "browser_enable", browser.browser_enable);
    read_integer_in_range(table, "browser_port", browser.browser_port, 1024, 65535);
    read_string(table, "browser_origin", browser.browser_origin);
    read_string(table, "browser_tls_cert", browser.browser_tls_cert);
    read_string(table, "browser_tls_key", browser.browser_tls_key);
    read_string(table, "browser_executable", browser.browser_executable);
    read_string(table, "browser_tls_mode", browser.browser_tls_mode);
    // Recomputed on every start: agreeing takes an explicit word.
    auto agreement = take_setting(table, "browser_https_agree_tos");
    browser.browser_https_agree_tos = agreement && agreement_text(*agreement);
    read_string(table, "browser_public_ip", browser.browser_public_ip);
    read_string(table, "browser_acme_email", browser.browser_acme_email);

    if (!tls_mode_given && (!browser.browser_tls_cert.empty() || !browser.browser_tls_key.empty())) {
      browser.browser_tls_mode = "manual";
    }
  }

  void apply_transfer_settings(setting_table &table) {
    read_flag(table, "file_transfer_enable", transfer.file_transfer_enable);
    read_flag(table, "file_download_enable", transfer.file_download_enable);
    read_string(table, "file_download_dir", transfer.file_download_dir);
    if (auto directory = take_setting(table, "file_transfer_dir"); directory && !directory->empty()) {
      transfer.file_transfer_dir = std::move(*directory);
    }
    read_integer_in_range(table, "file_transfer_max_mb", transfer.file_transfer_max_mb, 0, 10240);
    prepare_transfer_directory();
  }

  void apply_voice_settings(setting_table &table) {
    read_flag(table, "sonobus_enable", voice.sonobus_enable);
    read_path(table, "sonobus_path", voice.sonobus_path);
    read_string(table, "sonobus_output_device", voice.sonobus_output_device);
    read_string(table, "sonobus_default_source", voice.sonobus_default_source);
    clean_audio_device("sonobus_output_device", voice.sonobus_output_device);
    clean_audio_device("sonobus_default_source", voice.sonobus_default_source);
    read_integer_in_range(table, "sonobus_server_port", voice.sonobus_server_port, 1, 65535);
    read_string(table, "sonobus_connection_mode", voice.sonobus_connection_mode);
    read_string(table, "sonobus_public_server", voice.sonobus_public_server);
    read_flag(table, "sonobus_set_default_source", voice.sonobus_set_default_source);
    read_flag(table, "sonobus_portmap", voice.sonobus_portmap);
    read_flag(table, "sonobus_virtual_audio", voice.sonobus_virtual_audio);
  }

  void apply_vm_settings(setting_table &table) {
    read_flag(table, "vm_enabled", vm.vm_enabled);
    read_string(table, "vm_image_dir", vm.vm_image_dir);
    read_string(table, "vm_iso_dir", vm.vm_iso_dir);
    read_string(table, "vm_default_bridge", vm.vm_default_bridge);
    read_string(table, "vm_gpu_pci_id", vm.vm_gpu_pci_id);
    read_string(table, "vm_gpu_audio_pci_id", vm.vm_gpu_audio_pci_id);
    read_integer_in_range(table, "vm_proxy_port_start", vm.vm_proxy_port_start, 48100, 65535);
    read_integer_in_range(table, "vm_proxy_port_end", vm.vm_proxy_port_end, 48101, 65535);
    if (vm.vm_proxy_port_end <= vm.vm_proxy_port_start) {
      BOOST_LOG(warning_log) << "vm_proxy_port_start must be less than vm_proxy_port_end, using defaults";
      vm.vm_proxy_port_start = 48100;
      vm.vm_proxy_port_end = 48199;
    }
    consume_settings(table, {"vm_shutdown_cooldown_seconds"});
    // An empty value would aim the manager at the file system's root or at
    // no program at all: it keeps the value it had.
    for (auto [name, field] : {std::pair {"vm_libvirt_uri", &vm.vm_libvirt_uri}, std::pair {"vm_state_dir", &vm.vm_state_dir},
                               std::pair {"vm_sudo_path", &vm.vm_sudo_path}, std::pair {"vm_system_root", &vm.vm_system_root},
                               std::pair {"vm_preflight_helper", &vm.vm_preflight_helper},
                               std::pair {"vm_virsh_path", &vm.vm_virsh_path}}) {
      if (auto value = take_setting(table, name); value && !value->empty()) {
        *field = std::move(*value);
      }
    }
    if (vm.vm_enabled) {
      prepare_vm_directory(vm.vm_image_dir);
      prepare_vm_directory(vm.vm_iso_dir);
    }
  }

}  // namespace config
