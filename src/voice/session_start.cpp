#include "voice/companion.h"

#include "voice/child_launch.h"
#include "voice/companion_program.h"
#include "voice/companion_state.h"
#include "voice/connection_server.h"
#include "voice/group_credentials.h"
#include "voice/settings_file.h"
#include "voice/sink_input_mover.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "pairing/paired_devices.h"

#include <optional>

namespace sonobus {

  namespace {

    constexpr const char *output_device_name = "PulseAudio Sound Server";
    constexpr const char *streamed_sink = "sink-veltrane-stereo";

    // The group of this host and that client; nothing after a warning.
    // Installations of one client may share a unique id, so the certificate
    // of the launch wins over a lookup by unique id.
    std::optional<group_credentials> credentials_for(const std::string &client_unique_id, const std::string &client_certificate) {
      const auto client_pem = client_certificate.empty() ? pairhttp::find_paired_cert_by_uniqueid(client_unique_id)
                                                         : std::optional<std::string>(client_certificate);
      if (!client_pem) {
        BOOST_LOG(warning_log) << "Sonobus: missing client cert for unique_id '" << logging::clip_peer_text(client_unique_id) << "'.";
        return std::nullopt;
      }
      const auto host_pem = load_text_file(config::pairing.cert);
      if (host_pem.empty()) {
        BOOST_LOG(warning_log) << "Sonobus: failed to read host certificate at '" << config::pairing.cert << "'.";
        return std::nullopt;
      }
      const auto host_fingerprint = certificate_fingerprint(host_pem);
      const auto client_fingerprint = host_fingerprint ? certificate_fingerprint(*client_pem) : std::nullopt;
      if (!host_fingerprint || !client_fingerprint) {
        BOOST_LOG(warning_log) << "Sonobus: unable to derive certificate fingerprints.";
        return std::nullopt;
      }
      return derive_group_credentials(*host_fingerprint, *client_fingerprint);
    }

    bool connect_microphone_route(CompanionState &state) {
      constexpr const char *unavailable =
        "Sonobus: isolated microphone routing is unavailable; microphone disabled to prevent speaker feedback.";
      if (!config::voice.sonobus_virtual_audio) {
        BOOST_LOG(warning_log) << unavailable;
        return false;
      }
      auto backend = audio::microphone_backend();
      if (!state.mic_route.connect(backend)) {
        BOOST_LOG(warning_log) << "Sonobus: " << state.mic_route.last_error();
        BOOST_LOG(warning_log) << unavailable;
        return false;
      }
      state.routing_active = true;
      state.virtual_source = audio::mic_source_name;
      state.companion_sink = audio::companion_sink_name;
      BOOST_LOG(info_log) << "Sonobus: connected persistent microphone route (source: '" << state.virtual_source << "').";
      schedule_move_sink_inputs(streamed_sink);
      return true;
    }

    void prepare_settings_file(const ConnectionSettings &settings) {
      const auto path = settings_file_path();
      if (!path || !update_settings_file(*path, settings)) {
        BOOST_LOG(warning_log) << "Sonobus: unable to update settings; continuing with CLI connection args.";
      }
    }

    // The password goes on the command line because that is where the
    // companion reads it; it is never logged.
    std::vector<std::string> session_arguments(const connection_server &server, const ConnectionSettings &settings) {
      std::vector<std::string> args;
      if (server.start_local) {
        args.push_back("--start-server");
        args.push_back("--server-port=" + std::to_string(config::voice.sonobus_server_port));
      }
      args.push_back("--connectionserver=" + server.connection_text);
      args.push_back("--group=" + settings.group_name);
      args.push_back("--group-password=" + settings.group_password);
      args.push_back("--username=" + settings.user_name);
      args.push_back(std::string {"--output="} + output_device_name);
      return args;
    }

    std::vector<std::string> session_environment(const CompanionState &state) {
      std::vector<std::pair<std::string, std::string>> entries {
        {"QLM_SONOBUS_MIC_ROLE_V1", "receiver"},
        {"SONOBUS_START_MINIMIZED", "1"},
        {"SONOBUS_START_TRAY", "1"},
      };
      if (!state.companion_sink.empty()) {
        entries.emplace_back("PULSE_SINK", state.companion_sink);
        entries.emplace_back("PIPEWIRE_NODE", state.companion_sink);
      }
      return host_environment(entries);
    }

  }  // namespace

  bool start_session(const std::string &client_unique_id, const std::string &client_certificate) {
    if (!config::voice.sonobus_enable) {
      return false;
    }
    auto &state = companion_state();
    std::lock_guard lock {state.mutex};

    if (state.session_still_running()) {
      if (!client_unique_id.empty() && client_unique_id != state.active_client) {
        BOOST_LOG(warning_log) << "Sonobus: already active; ignoring request for different client.";
      }
      return true;
    }

    if (state.ui_running) {
      BOOST_LOG(info_log) << "Sonobus: closing settings UI before starting session.";
      state.close_settings_window();
    }

    const auto executable = find_executable();
    if (!executable) {
      BOOST_LOG(warning_log) << "Sonobus: executable not found. Configure sonobus_path or add to PATH.";
      return false;
    }
    if (!has_mic_role_support(*executable)) {
      BOOST_LOG(warning_log) << "Sonobus: bundled helper lacks one-way microphone support; install the complete "
                                "matching Quillmere Host package.";
      return false;
    }
    const auto credentials = credentials_for(client_unique_id, client_certificate);
    if (!credentials || !connect_microphone_route(state)) {
      return false;
    }

    const auto server = choose_connection_server();
    ConnectionSettings settings;
    settings.user_name = config::pairing.veltrane_name.empty() ? "Quillmere Host" : config::pairing.veltrane_name;
    settings.group_name = credentials->name;
    settings.group_password = credentials->password;
    settings.server_host = server.host;
    settings.server_port = server.port;
    prepare_settings_file(settings);

    BOOST_LOG(info_log) << "Sonobus: virtual audio active; forcing output device to '" << output_device_name
                        << "' and using process-scoped sink routing.";
    std::error_code ec;
    auto launched = launch_in_own_group(*executable, session_arguments(server, settings), session_environment(state), ec);
    std::error_code running_ec;
    if (!ec && launched.child.running(running_ec)) {
      state.session_child = std::move(launched.child);
      state.session_group = std::move(launched.group);
      state.session_active = true;
      state.active_client = client_unique_id;
      state.switch_default_source();
      BOOST_LOG(info_log) << "Sonobus: started session UI for group '" << settings.group_name << "'.";
      return true;
    }

    BOOST_LOG(warning_log) << "Sonobus: failed to start process ("
                           << (ec ? ec.message() : std::string {"it ended right after the launch"}) << ").";
    state.remove_audio_routes();
    return false;
  }

}  // namespace sonobus
