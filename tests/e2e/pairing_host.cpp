// A host that runs only the pairing servers, for the end-to-end pairing
// tests, until the host's own start-up runs them. It loads the applications
// file it is given into the host's application runner, offers an H.264
// encoder so that launches pass the probe, and takes its PINs on standard input:
//   pin <4 digits> <device name>   a PIN typed in the web UI
//   <4 digits>                     the console PIN (flag "0")
// "--pairing-limit=N" and "--pairing-lifetime-ms=N" bound the handshakes under way.
// and writes "TRAY: Incoming Pairing Request" when a client asks to pair.
// SIGTERM or SIGINT raises "shutdown". "--upload-dir=<path>" turns uploads on.

#include "pairing/host_services.h"
#include "services/app_runner.h"
#include "support/test_encoder_probe.h"
#include "pairing/pairing_handshake.h"
#include "pairing/pairing_servers.h"

#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"
#include "foundation/web_credentials.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

  struct options {
    std::string state_dir;
    std::vector<std::string> users;  // name:password
    std::string apps_file;
    bool ready = true;
  };

  // "--name=value" arguments; unknown names end the program.
  options read_options(int argc, char *argv[]) {
    options result;
    for (int i = 1; i < argc; ++i) {
      std::string argument = argv[i];
      auto equals = argument.find('=');
      auto name = argument.substr(0, equals);
      auto value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
      if (name == "--state-dir") {
        result.state_dir = value;
      }
      else if (name == "--port") {
        config::host.port = static_cast<std::uint16_t>(std::stoi(value));
      }
      else if (name == "--console-pin") {
        config::host.flags |= config::flag::pin_stdin;
      }
      else if (name == "--pre-auth") {
        config::auth.enable_https_pair_pre_auth = value == "on";
      }
      else if (name == "--auth-method") {
        config::auth.auth_method = value;
      }
      else if (name == "--account-pin") {
        config::pairing.account_pairing_pin = value;
      }
      else if (name == "--user") {
        result.users.push_back(value);
      }
      else if (name == "--apps-file") {
        result.apps_file = value;
      }
      else if (name == "--upload-dir") {
        config::transfer.file_transfer_enable = true;
        config::transfer.file_transfer_dir = value;
      }
      else if (name == "--not-ready") {
        result.ready = false;
      }
      else if (name == "--pairing-limit") {
        pairhttp::pending_pairings_limits().max_pairings = static_cast<std::size_t>(std::stoul(value));
      }
      else if (name == "--pairing-lifetime-ms") {
        pairhttp::pending_pairings_limits().lifetime = std::chrono::milliseconds(std::stol(value));
      }
      else {
        std::cerr << "unknown argument " << argument << std::endl;
        std::exit(2);
      }
    }
    return result;
  }

  void wire_host_services(const options &given) {
    config::stream.file_apps = given.apps_file;
    reload_apps(given.apps_file);
    test_support::set_h264_encoder();
    pairhttp::host_services::notify_pairing_request = [] { std::cout << "TRAY: Incoming Pairing Request" << std::endl; };
    host_supervision::report_application_ready(given.ready);
  }

  void add_users(const options &given) {
    AuthDatabase database;
    if (!database.open(config::auth.auth_db_path) || !database.ensure_schema()) {
      throw std::runtime_error("cannot open the users database");
    }
    for (const auto &user : given.users) {
      auto colon = user.find(':');
      database.add_user(user.substr(0, colon), user.substr(colon + 1), 4);
    }
  }

  // Web-UI PINs arrive as "pin <digits> <name>"; in console mode the pairing
  // handler reads the lines itself.
  void read_web_pins() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb, pin, name;
      words >> verb >> pin;
      std::getline(words >> std::ws, name);
      if (verb == "pin") {
        // Decided before anything is written: the pairing logs while it
        // takes the PIN, and those lines must not split this one.
        const bool accepted = pairhttp::submit_pairing_pin(pin, name);
        std::cout << (accepted ? "PIN accepted" : "PIN refused") << std::endl;
      }
    }
  }

}  // namespace

int main(int argc, char *argv[]) {
  auto given = read_options(argc, argv);
  config::pairing.file_state = given.state_dir + "/veltrane_state.json";
  config::host.credentials_file = config::pairing.file_state;
  config::pairing.cert = given.state_dir + "/cacert.pem";
  config::pairing.pkey = given.state_dir + "/cakey.pem";
  config::auth.auth_db_path = given.state_dir + "/veltrane_users.db";
  config::pairing.veltrane_name = "pairing-test-host";

  auto log = logging::configure_logging(1, given.state_dir + "/veltrane.log");
  process_mail_hub = safe::make_mail_hub();
  auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, shutdown] {
    int received = 0;
    sigwait(&signals, &received);
    shutdown->set(true);
  }).detach();

  if (init_web_credentials() != 0) {
    return 1;
  }
  add_users(given);
  wire_host_services(given);
  if (!(config::host.flags & config::flag::pin_stdin)) {
    std::thread(read_web_pins).detach();
  }

  int status = 0;
  try {
    pairhttp::start();
  }
  catch (const std::exception &e) {
    BOOST_LOG(fatal_log) << "Transport failed on port " << net::offset_port(-5) << ": " << e.what();
    status = 1;
  }
  stop_app();
  logging::flush_sink();
  std::cout << "PAIRING HOST STOPPED" << std::endl;
  return status;
}
