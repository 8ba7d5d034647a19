#include "pairing/account_credentials.h"
#include "pairing/host_services.h"
#include "pairing/pairing_session.h"

#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"
#include "foundation/password_hash.h"
#include "foundation/users_database_open.h"

#include <httpkit/login_throttle.h>

#include <algorithm>

namespace pairhttp {

  namespace {

    constexpr std::string_view account_phrase_prefix = "userpass:";

    using clock = std::chrono::steady_clock;

    // Failed account logins per client address, over both pairing servers.
    httpkit::login_throttle &account_logins() {
      static httpkit::login_throttle throttle;
      return throttle;
    }

    bool pin_from_console() {
      return (config::host.flags & config::flag::pin_stdin) != 0;
    }

    bool is_four_digit_pin(const std::string &pin) {
      return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    bool waits_for_pin(const pairing_session &session) {
      return session.phase == 0;
    }

    // Table mutex held. Releasing a parked reply lets its request end unanswered.
    void expire_sessions(clock::time_point now) {
      const auto lifetime = pending_pairings_limits().lifetime;
      std::erase_if(pairing_sessions(), [&](const auto &entry) {
        if (now - entry.second.started < lifetime) {
          return false;
        }
        BOOST_LOG(info_log) << "Pairing of [" << logging::clip_peer_text(entry.first) << "] expired unfinished";
        return true;
      });
    }

    // A unique id that already has a session keeps it (certificate, phase,
    // key and account); only its salt and parked reply are replaced. A new
    // one first takes the place of its address's start that still waits for
    // a PIN; null when the table is full.
    pairing_session *insert_session(pairing_session fresh) {
      auto &table = pairing_sessions();
      const auto now = clock::now();
      expire_sessions(now);
      if (auto found = table.find(fresh.uniqueid); found != table.end()) {
        return &found->second;
      }
      std::erase_if(table, [&](const auto &entry) {
        if (entry.second.client_address != fresh.client_address || !waits_for_pin(entry.second)) {
          return false;
        }
        BOOST_LOG(info_log) << "Pairing of [" << logging::clip_peer_text(entry.first) << "] replaced by a newer one from the same address";
        return true;
      });
      if (table.size() >= pending_pairings_limits().max_pairings) {
        BOOST_LOG(warning_log) << "Refusing to pair [" << logging::clip_peer_text(fresh.uniqueid) << "]: " << table.size()
                               << " pairings are under way already";
        return nullptr;
      }
      fresh.started = now;
      auto uniqueid = fresh.uniqueid;
      return &table.try_emplace(uniqueid, std::move(fresh)).first->second;
    }

    pair_outcome refuse_as_busy(reply_tree &tree) {
      tree.put("root.paired", 0);
      set_status(tree, 503, "Too many pairings under way");
      return pair_outcome::reply_and_close;
    }

    // Both starts need the certificate and the salt; checked before anything
    // is made or recorded, so a bad request leaves no half-made session.
    bool has_start_arguments(const pair_arguments &arguments, reply_tree &tree) {
      if (!arguments.clientcert) {
        set_missing_argument(tree, "clientcert");
        return false;
      }
      if (!arguments.salt) {
        set_missing_argument(tree, "salt");
        return false;
      }
      return true;
    }

    pair_outcome start_pin_pairing(const pair_arguments &arguments, reply_tree &tree, std::shared_ptr<parked_reply> park) {
      // Refused before a session, a notification or a console prompt: a
      // stranger's request must not wait for a PIN that would pair it.
      if (!pin_pairing_allowed()) {
        tree.put("root.paired", 0);
        set_status(tree, 400, pin_pairing_disabled_text);
        return pair_outcome::reply_and_close;
      }
      if (!has_start_arguments(arguments, tree)) {
        return pair_outcome::reply_and_close;
      }
      pairing_session fresh;
      fresh.uniqueid = *arguments.uniqueid;
      fresh.client_cert = util::hex_to_bytes(*arguments.clientcert, true);
      fresh.client_address = arguments.client_address;
      BOOST_LOG(debug_log) << logging::clip_peer_text(fresh.client_cert);
      auto *session = insert_session(std::move(fresh));
      if (session == nullptr) {
        return refuse_as_busy(tree);
      }
      session->salt = *arguments.salt;

      // Replacing an earlier parked reply releases it unanswered.
      session->parked = std::move(park);
      if (session->parked) {
        session->parked->parked = true;
      }
      if (pin_from_console()) {
        // Read on a thread of its own: this server goes on serving meanwhile.
        host_services::ask_console_pin(session->uniqueid);
      }
      else {
        host_services::notify_pairing_request();
      }
      return pair_outcome::parked;
    }

    pair_outcome start_account_pairing(const pair_arguments &arguments, reply_tree &tree) {
      if (config::auth.auth_method == "pin") {
        set_status(tree, 400, "Password auth disabled");
        return pair_outcome::reply_and_close;
      }
      auto credentials = parse_account_credentials(std::string_view(*arguments.phrase).substr(account_phrase_prefix.size()));
      if (!credentials) {
        set_status(tree, 400, "Malformed credentials");
        return pair_outcome::reply_and_close;
      }
      if (!has_start_arguments(arguments, tree)) {
        return pair_outcome::reply_and_close;
      }
      // A locked-out address gets the wrong password's answer, unchecked.
      auto &logins = account_logins();
      if (logins.blocked(arguments.client_address)) {
        set_status(tree, 401, "Invalid credentials");
        return pair_outcome::reply_and_close;
      }
      AuthDatabase database;
      if (!config::open_users_database(database, config::auth.auth_db_path)) {
        set_status(tree, 500, "Auth DB error");
        return pair_outcome::reply_and_close;
      }
      auto stored_hash = database.password_hash_of(credentials->user_name);
      if (!stored_hash || !bcrypt_verify(credentials->password, *stored_hash)) {
        if (logins.record_failure(arguments.client_address)) {
          BOOST_LOG(warning_log) << "Account pairing from [" << arguments.client_address
                                 << "] refused for a while after repeated failed logins";
        }
        set_status(tree, 401, "Invalid credentials");
        return pair_outcome::reply_and_close;
      }
      logins.record_success(arguments.client_address);
      database.record_login(credentials->user_name);
      auto user_id = database.find_user_id(credentials->user_name);
      if (!user_id) {
        // The account went away between the two lookups.
        set_status(tree, 401, "Invalid credentials");
        return pair_outcome::reply_and_close;
      }

      pairing_session fresh;
      fresh.uniqueid = *arguments.uniqueid;
      fresh.client_cert = util::hex_to_bytes(*arguments.clientcert, true);
      fresh.account_user_id = *user_id;
      fresh.client_address = arguments.client_address;
      auto *session = insert_session(std::move(fresh));
      if (session == nullptr) {
        return refuse_as_busy(tree);
      }
      session->salt = *arguments.salt;
      session->parked.reset();

      pair_get_server_cert(*session, tree, config::pairing.account_pairing_pin);
      return pair_outcome::reply_keep_open;
    }

    void run_phase(pairing_session &session, const pair_arguments &arguments, certificate_queue &certificates,
                   reply_tree &tree) {
      if (arguments.clientchallenge) {
        pair_client_challenge(session, tree, util::hex_to_bytes(*arguments.clientchallenge, true));
      }
      else if (arguments.serverchallengeresp) {
        pair_server_challenge_response(session, tree, util::hex_to_bytes(*arguments.serverchallengeresp, true));
      }
      else if (arguments.clientpairingsecret) {
        pair_client_pairing_secret(session, certificates, tree, util::hex_to_bytes(*arguments.clientpairingsecret, true));
      }
      else {
        set_status(tree, 404, "Invalid pairing request");
      }
    }

  }  // namespace

  pending_pairing_limits &pending_pairings_limits() {
    static pending_pairing_limits limits;
    return limits;
  }

  std::mutex &pairing_sessions_mutex() {
    static std::mutex mutex;
    return mutex;
  }

  pairing_session_table &pairing_sessions() {
    static pairing_session_table table;
    return table;
  }

  pair_outcome handle_pair_request(const pair_arguments &arguments, certificate_queue &certificates, reply_tree &tree,
                                   std::shared_ptr<parked_reply> park) {
    std::lock_guard lock(pairing_sessions_mutex());
    if (!arguments.uniqueid) {
      set_status(tree, 400, "Missing uniqueid parameter");
      return pair_outcome::reply_and_close;
    }
    if (arguments.phrase) {
      const auto &phrase = *arguments.phrase;
      if (phrase == "getservercert") {
        return start_pin_pairing(arguments, tree, std::move(park));
      }
      if (phrase.starts_with(account_phrase_prefix)) {
        return start_account_pairing(arguments, tree);
      }
      if (phrase == "pairchallenge") {
        tree.put("root.paired", 1);
        set_status(tree, 200);
        return pair_outcome::reply_and_close;
      }
    }
    expire_sessions(clock::now());
    auto found = pairing_sessions().find(*arguments.uniqueid);
    if (found == pairing_sessions().end()) {
      set_status(tree, 400, "Invalid uniqueid");
      return pair_outcome::reply_and_close;
    }
    run_phase(found->second, arguments, certificates, tree);
    return pair_outcome::reply_and_close;
  }

  bool pin_pairing_allowed() {
    return config::auth.auth_method != "password";
  }

  bool submit_pairing_pin(const std::string &pin, const std::string &device_name) {
    std::lock_guard lock(pairing_sessions_mutex());
    if (!is_four_digit_pin(pin)) {
      return false;
    }
    // Only a request that waits for its PIN gets one: a handshake already
    // past its first phase is left alone.
    expire_sessions(clock::now());
    auto &table = pairing_sessions();
    auto waiting = std::find_if(table.begin(), table.end(), [](const auto &entry) { return entry.second.parked != nullptr; });
    if (waiting == table.end()) {
      return false;
    }
    auto uniqueid = waiting->first;
    auto reply = std::move(waiting->second.parked);
    reply_tree tree;
    pair_get_server_cert(waiting->second, tree, pin);
    if (auto still = table.find(uniqueid); still != table.end()) {
      still->second.device_name = device_name;
    }
    reply->send_xml(xml_reply_text(tree));
    return true;
  }

  bool deliver_console_pin(const std::string &uniqueid, const std::string &pin) {
    std::lock_guard lock(pairing_sessions_mutex());
    expire_sessions(clock::now());
    auto &table = pairing_sessions();
    auto waiting = table.find(uniqueid);
    if (waiting == table.end() || waiting->second.parked == nullptr) {
      return false;
    }
    // The console's line is the PIN as typed, as the console has always taken it.
    auto reply = std::move(waiting->second.parked);
    reply_tree tree;
    pair_get_server_cert(waiting->second, tree, pin);
    reply->send_xml(xml_reply_text(tree));
    return true;
  }

  void expire_pending_pairings() {
    std::lock_guard lock(pairing_sessions_mutex());
    expire_sessions(clock::now());
  }

  void release_pending_pairings() {
    std::lock_guard lock(pairing_sessions_mutex());
    pairing_sessions().clear();
  }

  std::size_t pairing_session_count() {
    std::lock_guard lock(pairing_sessions_mutex());
    return pairing_sessions().size();
  }

}  // namespace pairhttp
