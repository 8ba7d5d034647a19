#include "foundation/config.h"
#include "foundation/config_apply_groups.h"
#include "foundation/config_load.h"
#include "foundation/config_readers.h"
#include "foundation/config_warnings.h"

#include "foundation/logging.h"

#include <algorithm>

namespace config {

  namespace {
    // Level words, else a leading digit 0..6; anything else keeps the level.
    void read_log_level(setting_table &table, int &target) {
      auto raw = take_setting(table, "min_log_level");
      if (!raw) {
        return;
      }
      auto word = without_trailing_blanks(*raw);
      static constexpr std::string_view words[] {"verbose", "debug", "info", "warning", "error", "fatal", "none"};
      auto found = std::find(std::begin(words), std::end(words), word);
      if (found != std::end(words)) {
        target = static_cast<int>(found - std::begin(words));
      }
      else if (!word.empty() && word.front() >= '0' && word.front() <= '6') {
        target = word.front() - '0';
      }
      else {
        warn_of_refused_value(table, "min_log_level", word, not_one_of(words) + " nor a digit 0 to 6",
                              counting(words[target]));
      }
    }

    // Four ASCII digits: the PIN handshake of account pairing takes no other.
    void read_account_pairing_pin(setting_table &table, std::string &target) {
      auto raw = take_setting(table, "account_pairing_pin");
      if (!raw) {
        return;
      }
      if (raw->size() != 4 || !std::all_of(raw->begin(), raw->end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        BOOST_LOG(warning_log) << "config: 'account_pairing_pin' is not four digits; keeping the previous value.";
        return;
      }
      target = *raw;
    }
  }  // namespace

  void apply_pairing_and_account_settings(setting_table &table) {
    read_path(table, "pkey", pairing.pkey);
    read_path(table, "cert", pairing.cert);
    read_string(table, "veltrane_name", pairing.veltrane_name);
    read_path(table, "log_path", host.log_path);
    read_path(table, "file_state", pairing.file_state);

    read_choice(table, "auth_method", auth.auth_method, {"pin", "password", "both"});
    if (auth.auth_db_path.empty()) {
      auth.auth_db_path = default_users_db_path();
    }
    read_path(table, "auth_db_path", auth.auth_db_path);
    read_integer_in_range(table, "password_min_length", auth.password_min_length, 1, 4096);
    read_flag(table, "enable_https_pair_pre_auth", auth.enable_https_pair_pre_auth);
    read_integer_in_range(table, "token_lifetime_days", auth.token_lifetime_days, 0, 3650);
    read_account_pairing_pin(table, pairing.account_pairing_pin);

    // By default the web login shares the paired-device state file.
    host.credentials_file = pairing.file_state;
    read_path(table, "credentials_file", host.credentials_file);
    consume_settings(table, {"external_ip"});
    read_prep_commands(table, "global_prep_cmd", host.global_prep_cmd);
    // A value that cannot be read opens the web UI to no more than this machine.
    read_choice_or(table, "origin_web_ui_allowed", pairing.origin_web_ui_allowed, {"pc", "lan", "wan"}, "pc");
    consume_settings(table, {"notify_pre_releases"});
    read_flag(table, "system_tray", host.system_tray);
  }

  void apply_host_network_and_logging_settings(setting_table &table) {
    int port = host.port;
    read_integer_in_range(table, "port", port, 1019, 65514);
    host.port = static_cast<std::uint16_t>(port);
    read_choice(table, "address_family", host.address_family, {"ipv4", "both"});

    // Toggles like the command-line flag, so the two together cancel.
    bool upnp = false;
    read_flag(table, "upnp", upnp);
    if (upnp) {
      host.flags ^= flag::upnp;
    }

    read_choice(table, "locale", host.locale,
                {"bg", "cs", "de", "en", "en_GB", "en_US", "es", "fr", "hu", "it", "ja", "ko", "pl", "pt", "pt_BR", "ru",
                 "sv", "tr", "uk", "vi", "zh", "zh_TW"});
    read_log_level(table, host.min_log_level);
    if (auto letters = take_setting(table, "flags")) {
      toggle_flag_bits(without_trailing_blanks(*letters));
    }
  }

}  // namespace config
