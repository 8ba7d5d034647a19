/*
 * Plays the client's side of the pairing handshake against handle_pair_request, with no network
 * between them. A test client computes the arguments of each phase, the fixture passes them in,
 * and small helpers read status, message and values from the XML tree that comes back. A start
 * that must wait for a PIN hands over a parked reply, which receives its XML once a PIN is
 * submitted or typed at the console; an account login is answered at once. Sessions, limits, host
 * services and settings are process-wide, so the fixture sets them up and puts them back around
 * each test.
 */
#include "pairing/account_credentials.h"
#include "pairing/console_pin_reader.h"
#include "pairing/bearer_tokens.h"
#include "pairing/host_identity.h"
#include "pairing/host_services.h"
#include "pairing/pairing_handshake.h"
#include "pairing_test_support.h"
#include "test_pairing_client.h"

#include "foundation/auth_database.h"
#include "support/log_capture.h"

#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

  // Records what a parked request finally receives.
  struct recorded_reply: pairhttp::parked_reply {
    std::string xml;
    std::atomic<int> sends = 0;  // the console reader answers from its own thread
    void send_xml(const std::string &text) override {
      // The text is stored before the counter goes up. A test that has seen the count change may
      // therefore read xml, even when the reply came from another thread.
      xml = text;
      ++sends;
    }
  };

  // The console reader's prompts, written on its thread and read on the test's.
  class prompt_sink: public std::streambuf {
  public:
    // Returns a copy made under the lock, so the caller can compare it while the reader's thread
    // goes on writing.
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

  protected:
    // The buffer has no put area, so single characters arrive here and longer runs in xsputn. Both
    // take the lock that text() takes.
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mutex_);
        text_.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char *data, std::streamsize size) override {
      std::lock_guard lock(mutex_);
      text_.append(data, static_cast<std::size_t>(size));
      return size;
    }

  private:
    std::mutex mutex_;
    std::string text_;
  };

  // Parked replies arrive as text and direct ones as a tree. Parsing the text into the same type
  // lets the helpers below serve both.
  pairhttp::reply_tree parse(const std::string &xml) {
    std::istringstream in(xml);
    pairhttp::reply_tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
  }

  // The status is an attribute of the root element and has no default here: a reply without one
  // throws and fails the test. The message may be absent and then reads as empty.
  int status_of(const pairhttp::reply_tree &tree) {
    return tree.get<int>("root.<xmlattr>.status_code");
  }

  std::string message_of(const pairhttp::reply_tree &tree) {
    return tree.get<std::string>("root.<xmlattr>.status_message", "");
  }

  std::string base64(const std::string &text) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : text) {
      // Bytes are shifted in from the right and taken out six bits at a time from the left. At
      // most 4 bits are left over between bytes, so no more than 12 are pending and the older ones
      // may fall off the top.
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += alphabet[(bits >> count) & 0x3F];
      }
    }
    if (count > 0) {
      // Left-over bits are filled up with zeros on the right. For "a" (0x61) the first six bits
      // give 24, "Y"; the remaining 01 becomes 010000, 16, "Q"; padding then makes "YQ==".
      out += alphabet[(bits << (6 - count)) & 0x3F];
    }
    while (out.size() % 4) {
      out += '=';
    }
    return out;
  }

  struct pairing_handshake: testing::Test {
    pairing_test::state_directory state;
    pairhttp::certificate_queue certificates {30};
    // Declared before the client, which is built from it: members are initialized in the order
    // they are declared.
    const crypto::self_signed_identity &client_identity = pairing_test::identity("client");
    pairing_test::test_pairing_client client {client_identity};
    // The three saved settings are taken when the fixture is constructed, which is before SetUp
    // changes the first of them.
    std::string saved_method = config::auth.auth_method;
    std::string saved_pin = config::pairing.account_pairing_pin;
    std::uint64_t saved_flags = config::host.flags;

    void SetUp() override {
      pairhttp::server_certificate_pem = pairing_test::identity("host").certificate_pem;
      pairhttp::server_private_key_pem = pairing_test::identity("host").private_key_pem;
      config::auth.auth_method = "both";
    }

    void TearDown() override {
      config::auth.auth_method = saved_method;
      config::pairing.account_pairing_pin = saved_pin;
      // Tests install callbacks that capture their own locals by reference. Leaving one in place
      // would let a later test call into objects that are gone.
      pairhttp::host_services::ask_console_pin = [](const std::string &) {};
      config::host.flags = saved_flags;
      // A test that leaves a handshake behind must not hand it to the next.
      pairhttp::pair_arguments end {.uniqueid = "client-1", .clientpairingsecret = "00"};
      // This one-byte secret ends the session of "client-1" in whichever phase it stands: out of
      // order early on, too short in the last. Without a session it gets an error reply, which is
      // ignored.
      pairhttp::reply_tree ignored;
      pairhttp::handle_pair_request(end, certificates, ignored, nullptr);
      // Sessions under other ids, which some tests start, are dropped here; the next line returns
      // the limits to their defaults.
      pairhttp::release_pending_pairings();
      pairhttp::pending_pairings_limits() = {};
    }

    // When the outcome is parked, the answer is not in this tree but comes later through the
    // parked reply.
    struct answer {
      pairhttp::pair_outcome outcome;
      pairhttp::reply_tree tree;
    };

    // The pointer is moved on, so no copy stays behind in the fixture. Tests rely on this when
    // they read a use_count of 1 as "the session has let go of the request".
    answer pair(const pairhttp::pair_arguments &arguments, std::shared_ptr<pairhttp::parked_reply> park = nullptr) {
      answer result;
      result.outcome = pairhttp::handle_pair_request(arguments, certificates, result.tree, std::move(park));
      return result;
    }

    pairhttp::pair_arguments start_arguments(const std::string &phrase = "getservercert") {
      return {.uniqueid = "client-1", .phrase = phrase, .clientcert = client.certificate_hex(), .salt = client.salt_hex};
    }

    // Phases 2 to 4 with the client's PIN; the last answer is returned.
    answer finish_handshake(const std::string &client_pin) {
      // The PIN is given once, with the challenge, and each later step is computed from the reply
      // before it, so the order is fixed. The session of "client-1" must already have its PIN on
      // the host's side. The checks are EXPECT because ASSERT can't be used in a function that
      // returns a value.
      auto challenge = pair({.uniqueid = "client-1", .clientchallenge = client.client_challenge(client_pin)});
      EXPECT_EQ(status_of(challenge.tree), 200);
      auto response = pair({.uniqueid = "client-1",
                            .serverchallengeresp = client.server_challenge_response(challenge.tree.get<std::string>("root.challengeresponse"),
                                                                                    pairhttp::server_certificate_pem)});
      EXPECT_EQ(status_of(response.tree), 200);
      // Kept in the fixture and not checked here, because tests with a wrong PIN come through this
      // function too and expect false.
      genuine_host = client.host_is_genuine(response.tree.get<std::string>("root.pairingsecret"));
      return pair({.uniqueid = "client-1", .clientpairingsecret = client.client_pairing_secret()});
    }

    bool genuine_host = false;
  };

}  // namespace

TEST_F(pairing_handshake, PinPairingThroughAllFourPhasesPairsTheClient) {
  auto waiting = std::make_shared<recorded_reply>();
  auto start = pair(start_arguments(), waiting);
  EXPECT_EQ(start.outcome, pairhttp::pair_outcome::parked);
  EXPECT_EQ(waiting->sends, 0);

  // The parked request is answered inside this call, so the reply can be checked right after it.
  ASSERT_TRUE(pairhttp::submit_pairing_pin("4821", "Phone"));
  ASSERT_EQ(waiting->sends, 1);
  auto first = parse(waiting->xml);
  EXPECT_EQ(status_of(first), 200);
  EXPECT_EQ(first.get<int>("root.paired"), 1);
  // "plaincert" is the hex form of the PEM text itself, not of the binary certificate.
  EXPECT_EQ(util::hex_to_bytes(first.get<std::string>("root.plaincert")), pairhttp::server_certificate_pem);

  auto last = finish_handshake("4821");
  EXPECT_TRUE(genuine_host);
  EXPECT_EQ(status_of(last.tree), 200);
  EXPECT_EQ(last.tree.get<int>("root.paired"), 1);
  EXPECT_FALSE(last.tree.get_optional<std::string>("root.pairingtoken")) << "only account pairing issues tokens";

  auto devices = pairhttp::paired_devices_snapshot();
  ASSERT_EQ(devices.size(), 1u);
  // The name comes from whoever submitted the PIN, the unique id and the certificate from the
  // client's first request.
  EXPECT_EQ(devices[0].name, "Phone");
  EXPECT_EQ(devices[0].uniqueid, "client-1");
  EXPECT_EQ(devices[0].cert, client_identity.certificate_pem);
  // A finished pairing also puts something in the queue the handshake was given, and its session
  // is gone.
  EXPECT_TRUE(certificates.has_items());
  EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
}

TEST_F(pairing_handshake, AWrongPinShowsOnlyInTheLastPhase) {
  auto waiting = std::make_shared<recorded_reply>();
  pair(start_arguments(), waiting);
  ASSERT_TRUE(pairhttp::submit_pairing_pin("4821", ""));
  // The host was given 4821 and the client uses 1111. The middle phases still answer 200, as
  // finish_handshake checks; the mismatch ends as paired 0 in the last phase, again with status
  // 200 and not an error.
  auto last = finish_handshake("1111");
  EXPECT_FALSE(genuine_host);
  EXPECT_EQ(status_of(last.tree), 200);
  EXPECT_EQ(last.tree.get<int>("root.paired"), 0);
  EXPECT_TRUE(pairhttp::paired_devices_snapshot().empty());
  EXPECT_FALSE(certificates.has_items());
  EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
}

TEST_F(pairing_handshake, MalformedRequestsGetTheirErrorInXml) {
  struct error_case {
    const char *label;
    pairhttp::pair_arguments arguments;
    int status;
    std::string message;
  };
  // Each of these is refused before a session exists, so the table must stay empty after it. The
  // second is a later phase from a client that never started.
  const error_case cases[] = {
    {"no uniqueid", {.phrase = "getservercert"}, 400, "Missing uniqueid parameter"},
    {"no session", {.uniqueid = "stranger", .clientchallenge = "00"}, 400, "Invalid uniqueid"},
    {"no clientcert", {.uniqueid = "client-1", .phrase = "getservercert", .salt = client.salt_hex}, 400, "Missing clientcert parameter"},
    {"no salt", {.uniqueid = "client-1", .phrase = "getservercert", .clientcert = "00"}, 400, "Missing salt parameter"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.label);
    auto answer = pair(entry.arguments);
    EXPECT_EQ(answer.outcome, pairhttp::pair_outcome::reply_and_close);
    EXPECT_EQ(status_of(answer.tree), entry.status);
    EXPECT_EQ(message_of(answer.tree), entry.message);
    EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
  }
  // "pairchallenge" answers paired whatever the table holds.
  auto check = pair({.uniqueid = "stranger", .phrase = "pairchallenge"});
  EXPECT_EQ(check.tree.get<int>("root.paired"), 1);
  EXPECT_EQ(status_of(check.tree), 200);
}

TEST_F(pairing_handshake, PhasesOutOfOrderOrWithBadValuesEndTheSession) {
  struct phase_case {
    const char *label;
    std::string salt;
    pairhttp::pair_arguments next;
    std::string message;
  };
  // Empty arguments for the next request mean that the start itself should fail. The first two
  // cases skip the client's challenge; the third cuts the salt to 31 hex digits, one short of 16
  // bytes.
  const phase_case cases[] = {
    {"secret first", client.salt_hex, {.uniqueid = "client-1", .clientpairingsecret = std::string(40, 'A')},
     "Out of order call to clientpairingsecret"},
    {"response first", client.salt_hex, {.uniqueid = "client-1", .serverchallengeresp = "00"}, "Out of order call to serverchallengeresp"},
    {"short salt", client.salt_hex.substr(0, 31), {}, "Salt too short"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.label);
    auto arguments = start_arguments();
    arguments.salt = entry.salt;
    auto waiting = std::make_shared<recorded_reply>();
    pair(arguments, waiting);
    // True says that the PIN reached a waiting request, not that the phase went well: with the
    // short salt it is true as well, and the error travels in the XML.
    ASSERT_TRUE(pairhttp::submit_pairing_pin("1234", ""));
    // Without a next request, the answer to look at is the one the parked start received.
    auto tree = entry.next.uniqueid ? pair(entry.next).tree : parse(waiting->xml);
    EXPECT_EQ(status_of(tree), 400);
    EXPECT_EQ(tree.get<int>("root.paired"), 0);
    EXPECT_EQ(message_of(tree), entry.message);
    // Each error ends the session. The next case starts again under the same id and needs a first
    // phase that hasn't been used up.
    EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
  }

  // Neither phase argument: 404, and the handshake goes on.
  pair(start_arguments(), std::make_shared<recorded_reply>());
  ASSERT_TRUE(pairhttp::submit_pairing_pin("1234", ""));
  auto nothing = pair({.uniqueid = "client-1", .phrase = "something else"});
  EXPECT_EQ(status_of(nothing.tree), 404);
  EXPECT_EQ(message_of(nothing.tree), "Invalid pairing request");
  EXPECT_EQ(pairhttp::pairing_session_count(), 1u);

  // A second PIN for a session past its first phase ends it.
  pair(start_arguments(), std::make_shared<recorded_reply>());
  auto again = std::make_shared<recorded_reply>();
  // A start under an id that is already past its first phase doesn't reset that phase, so the PIN
  // is refused as out of order. The newest parked request gets the answer.
  pair(start_arguments(), again);
  ASSERT_TRUE(pairhttp::submit_pairing_pin("1234", ""));
  EXPECT_EQ(message_of(parse(again->xml)), "Out of order call to getservercert");
}

TEST_F(pairing_handshake, AClientPairingSecretNeedsMoreThanSixteenBytes) {
  // The secret is 16 bytes followed by a signature. With 16 there is no signature at all and the
  // request is an error; with 17 there is one byte of it, which is checked and fails as a normal
  // refusal. The value is sent as hex, hence twice the length in characters.
  for (std::size_t length : {16u, 17u}) {
    SCOPED_TRACE(length);
    pair(start_arguments(), std::make_shared<recorded_reply>());
    ASSERT_TRUE(pairhttp::submit_pairing_pin("1234", ""));
    // The middle phases are run by hand, because finish_handshake would end with the client's real
    // secret.
    auto challenge = pair({.uniqueid = "client-1", .clientchallenge = client.client_challenge("1234")});
    pair({.uniqueid = "client-1",
          .serverchallengeresp = client.server_challenge_response(challenge.tree.get<std::string>("root.challengeresponse"),
                                                                  pairhttp::server_certificate_pem)});
    auto last = pair({.uniqueid = "client-1", .clientpairingsecret = std::string(length * 2, 'A')});
    if (length == 16) {
      EXPECT_EQ(status_of(last.tree), 400);
      EXPECT_EQ(message_of(last.tree), "Client pairing secret too short");
    }
    else {
      EXPECT_EQ(status_of(last.tree), 200);
      EXPECT_EQ(last.tree.get<int>("root.paired"), 0) << "a one-byte signature never verifies";
    }
  }
}

TEST_F(pairing_handshake, OnlyFourDigitPinsReachTheWaitingRequest) {
  EXPECT_FALSE(pairhttp::submit_pairing_pin("1234", "")) << "nobody waits";
  auto waiting = std::make_shared<recorded_reply>();
  pair(start_arguments(), waiting);
  // Too short, too long, not all digits, and empty. A refused PIN leaves the request parked and
  // the session in place, so a mistyped one can be entered again.
  for (const char *pin : {"12", "12345", "12a4", ""}) {
    SCOPED_TRACE(pin);
    EXPECT_FALSE(pairhttp::submit_pairing_pin(pin, ""));
    EXPECT_EQ(waiting->sends, 0);
    EXPECT_EQ(pairhttp::pairing_session_count(), 1u);
  }

  // A new start releases the old request unanswered and takes its place.
  auto newer = std::make_shared<recorded_reply>();
  pair(start_arguments(), newer);
  // A count of 1 means that the test holds the last pointer: the session has dropped the older
  // request without sending anything.
  EXPECT_EQ(waiting.use_count(), 1);
  // Leading zeros count: "0042" is taken as four digits of text, not as the number 42.
  EXPECT_TRUE(pairhttp::submit_pairing_pin("0042", ""));
  EXPECT_EQ(waiting->sends, 0);
  EXPECT_EQ(newer->sends, 1);
}

TEST_F(pairing_handshake, TheConsolePinIsAskedForAndAnswersTheWaitingRequest) {
  // With this flag the handshake asks the console for the PIN through the host service that the
  // stub below replaces.
  config::host.flags = config::flag::pin_stdin;
  std::vector<std::string> asked;
  pairhttp::host_services::ask_console_pin = [&asked](const std::string &uniqueid) { asked.push_back(uniqueid); };
  auto waiting = std::make_shared<recorded_reply>();
  // The request waits: the line is read elsewhere, not on the server's thread.
  EXPECT_EQ(pair(start_arguments(), waiting).outcome, pairhttp::pair_outcome::parked);
  EXPECT_EQ(asked, std::vector<std::string> {"client-1"});
  // A PIN for another client must not answer this one, which goes on waiting.
  EXPECT_FALSE(pairhttp::deliver_console_pin("client-2", "7777"));
  ASSERT_TRUE(pairhttp::deliver_console_pin("client-1", "7777"));
  ASSERT_EQ(waiting->sends, 1);
  EXPECT_EQ(parse(waiting->xml).get<int>("root.paired"), 1);
  EXPECT_FALSE(pairhttp::deliver_console_pin("client-1", "7777")) << "answered once";
  // Completing the handshake with 7777 shows that the delivered PIN is the one the session uses.
  EXPECT_EQ(finish_handshake("7777").tree.get<int>("root.paired"), 1);
}

TEST_F(pairing_handshake, AccountPairingIssuesATokenAndLogsNoSecret) {
  {
    // The inner scope ends the test's own database object before the handshake opens the same
    // file.
    AuthDatabase database;
    ASSERT_TRUE(database.open(config::auth.auth_db_path) && database.ensure_schema());
    ASSERT_TRUE(database.add_user("dana", "s3cret:with:colons", 4));
  }
  // An account login has no one to type a PIN, so both sides use this configured one: the start is
  // answered at once, and the client finishes with 8642.
  config::pairing.account_pairing_pin = "8642";
  log_capture log;

  // The password itself contains colons, so it survives only if the text is split at the first
  // one.
  auto start = pair(start_arguments("userpass:" + base64("dana:s3cret:with:colons")));
  EXPECT_EQ(start.outcome, pairhttp::pair_outcome::reply_keep_open);
  EXPECT_EQ(start.tree.get<int>("root.paired"), 1);

  auto last = finish_handshake("8642");
  EXPECT_EQ(last.tree.get<int>("root.paired"), 1);
  auto token = last.tree.get<std::string>("root.pairingtoken");
  EXPECT_EQ(token.size(), 64u);
  // A token belongs to the unique id it was issued for: another id, or a token with its first
  // character missing, is refused.
  EXPECT_TRUE(pairhttp::bearer_token_valid("client-1", token));
  EXPECT_FALSE(pairhttp::bearer_token_valid("client-2", token));
  EXPECT_FALSE(pairhttp::bearer_token_valid("client-1", token.substr(1)));

  EXPECT_TRUE(log.contains("Issued bearer token for user_id=1 device_id=client-1 expires=never"));
  EXPECT_EQ(log.text().find(token), std::string::npos);
  // The search is for the part before the first colon, so a password logged in pieces would be
  // found too.
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

TEST_F(pairing_handshake, AccountPairingRefusals) {
  {
    AuthDatabase database;
    ASSERT_TRUE(database.open(config::auth.auth_db_path) && database.ensure_schema());
    ASSERT_TRUE(database.add_user("dana", "right", 4));
  }
  struct refusal {
    const char *label;
    std::string method;
    std::string phrase;
    int status;
    std::string message;
  };
  // A wrong password and an unknown user get the same status and message, so the answer doesn't
  // tell which accounts exist. With "pin" even right credentials are refused. Text without a
  // colon, or none at all, counts as malformed and not as a failed login.
  const refusal cases[] = {
    {"wrong password", "both", "userpass:" + base64("dana:wrong"), 401, "Invalid credentials"},
    {"unknown user", "password", "userpass:" + base64("eve:right"), 401, "Invalid credentials"},
    {"pin only", "pin", "userpass:" + base64("dana:right"), 400, "Password auth disabled"},
    {"no colon", "both", "userpass:" + base64("danaright"), 400, "Malformed credentials"},
    {"empty", "both", "userpass:", 400, "Malformed credentials"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.label);
    config::auth.auth_method = entry.method;
    auto answer = pair(start_arguments(entry.phrase));
    EXPECT_EQ(answer.outcome, pairhttp::pair_outcome::reply_and_close);
    EXPECT_EQ(status_of(answer.tree), entry.status);
    EXPECT_EQ(message_of(answer.tree), entry.message);
    EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
  }

  config::auth.auth_method = "both";
  // The database can't be opened in a directory that doesn't exist. The client gets 500 and not
  // 401, so trouble on the host doesn't look like a wrong password.
  config::auth.auth_db_path = state.path("missing/users.db").string();
  auto unavailable = pair(start_arguments("userpass:" + base64("dana:right")));
  EXPECT_EQ(status_of(unavailable.tree), 500);
  EXPECT_EQ(message_of(unavailable.tree), "Auth DB error");
}

TEST(AccountCredentials, DecodeLenientlyAndSplitAtTheFirstColon) {
  EXPECT_EQ(pairhttp::decode_base64_lenient("ZGFuYTpwdw=="), "dana:pw");
  EXPECT_EQ(pairhttp::decode_base64_lenient("ZGF uYT\npw dw=="), "dana:pw") << "foreign characters are skipped";
  EXPECT_EQ(pairhttp::decode_base64_lenient("ZGFu=YTpwdw"), "dan") << "decoding stops at the first '='";
  auto parsed = pairhttp::parse_account_credentials("ZGFuYTpwOng=");  // dana:p:x
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_name, "dana");
  EXPECT_EQ(parsed->password, "p:x");
  EXPECT_TRUE(pairhttp::parse_account_credentials("OnB3"));  // ":pw": an empty name is still a name
  // This decodes to "dana", which has no colon and so gives no credentials at all.
  EXPECT_FALSE(pairhttp::parse_account_credentials("ZGFuYQ=="));
}

TEST_F(pairing_handshake, PendingPairingsAreBoundedPerAddressAndInTotal) {
  // A small limit keeps the test short; TearDown puts the default back.
  pairhttp::pending_pairings_limits().max_pairings = 3;
  auto start_from = [this](const std::string &uniqueid, const std::string &address, std::shared_ptr<recorded_reply> park) {
    auto arguments = start_arguments();
    arguments.uniqueid = uniqueid;
    arguments.client_address = address;
    return pair(arguments, std::move(park));
  };

  // One waiting start per address: a newer one from there takes its place.
  auto first = std::make_shared<recorded_reply>();
  auto second = std::make_shared<recorded_reply>();
  EXPECT_EQ(start_from("phone", "10.0.0.1", first).outcome, pairhttp::pair_outcome::parked);
  EXPECT_EQ(start_from("tablet", "10.0.0.1", second).outcome, pairhttp::pair_outcome::parked);
  EXPECT_EQ(first.use_count(), 1) << "released unanswered";
  EXPECT_EQ(pairhttp::pairing_session_count(), 1u);

  // In total: a start beyond the limit is refused at once, nothing parked.
  EXPECT_EQ(start_from("laptop", "10.0.0.2", std::make_shared<recorded_reply>()).outcome, pairhttp::pair_outcome::parked);
  EXPECT_EQ(start_from("tv", "10.0.0.3", std::make_shared<recorded_reply>()).outcome, pairhttp::pair_outcome::parked);
  auto refused_reply = std::make_shared<recorded_reply>();
  // By now "tablet", "laptop" and "tv" hold the 3 places, "phone" having lost its own to "tablet",
  // so this fourth start is one too many.
  auto refused = start_from("console", "10.0.0.4", refused_reply);
  EXPECT_EQ(refused.outcome, pairhttp::pair_outcome::reply_and_close);
  EXPECT_EQ(status_of(refused.tree), 503);
  EXPECT_EQ(message_of(refused.tree), "Too many pairings under way");
  EXPECT_EQ(refused.tree.get<int>("root.paired"), 0);
  // The refused request must not be held anywhere, or its connection would wait for a PIN that
  // can't come.
  EXPECT_EQ(refused_reply.use_count(), 1);
  EXPECT_EQ(pairhttp::pairing_session_count(), 3u);
  // A client already under way still restarts its own pairing.
  EXPECT_EQ(start_from("tv", "10.0.0.3", std::make_shared<recorded_reply>()).outcome, pairhttp::pair_outcome::parked);
}

TEST_F(pairing_handshake, PendingPairingsExpireAndReleaseTheirRequest) {
  // Expiry happens when expire_pending_pairings is called. Right after the start the session is
  // kept; after a sleep of 60 ms it is past its 50 ms, and the parked request is let go without an
  // answer.
  pairhttp::pending_pairings_limits().lifetime = std::chrono::milliseconds(50);
  auto waiting = std::make_shared<recorded_reply>();
  EXPECT_EQ(pair(start_arguments(), waiting).outcome, pairhttp::pair_outcome::parked);
  pairhttp::expire_pending_pairings();
  EXPECT_EQ(pairhttp::pairing_session_count(), 1u) << "still young";
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  pairhttp::expire_pending_pairings();
  EXPECT_EQ(pairhttp::pairing_session_count(), 0u);
  EXPECT_EQ(waiting.use_count(), 1);
  EXPECT_EQ(waiting->sends, 0);
  // With the session gone, there is no request left for a PIN to reach.
  EXPECT_FALSE(pairhttp::submit_pairing_pin("1234", ""));
}

TEST_F(pairing_handshake, FailedAccountLoginsLockTheAddressOut) {
  {
    AuthDatabase database;
    ASSERT_TRUE(database.open(config::auth.auth_db_path) && database.ensure_schema());
    ASSERT_TRUE(database.add_user("dana", "right", 4));
  }
  // Each try begins without sessions left by the one before, so the answers depend on the login
  // alone.
  auto login = [this](const std::string &password, const std::string &address) {
    auto arguments = start_arguments("userpass:" + base64("dana:" + password));
    arguments.client_address = address;
    auto result = pair(arguments);
    pairhttp::release_pending_pairings();
    return result;
  };
  // Ten wrong passwords from one address are enough: the eleventh try is refused although its
  // password is right.
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(status_of(login("wrong", "10.9.0.1").tree), 401) << attempt;
  }
  // Locked out: even the right password gets the wrong one's answer.
  auto locked = login("right", "10.9.0.1");
  EXPECT_EQ(status_of(locked.tree), 401);
  EXPECT_EQ(message_of(locked.tree), "Invalid credentials");
  // Another address is not affected.
  auto elsewhere = login("right", "10.9.0.2");
  EXPECT_EQ(elsewhere.outcome, pairhttp::pair_outcome::reply_keep_open);
  EXPECT_EQ(elsewhere.tree.get<int>("root.paired"), 1);
}

TEST_F(pairing_handshake, TheConsoleReaderAnswersEachWaitingRequestInTurnAndStopsAtOnce) {
  config::host.flags = config::flag::pin_stdin;
  // The reader gets the read end of the pipe as its console; the test writes to the other end as
  // if typing.
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  prompt_sink sink;
  std::ostream prompts(&sink);
  // Waits up to 500 times 10 ms, 5 seconds, for exactly this many prompts. The whole text is
  // compared, so one prompt too many fails as well.
  const auto prompted = [&sink](std::size_t times) {
    std::string expected;
    for (std::size_t i = 0; i < times; ++i) expected += "Please insert pin: ";
    for (int i = 0; i < 500 && sink.text() != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sink.text() == expected;
  };
  {
    // The reader is declared after the stream it writes to and lives in an inner block, so its
    // thread is done with both before they go away.
    pairhttp::console_pin_reader reader(console[0], prompts);
    pairhttp::host_services::ask_console_pin = [&reader](const std::string &uniqueid) { reader.ask(uniqueid); };
    auto first = std::make_shared<recorded_reply>();
    auto second = std::make_shared<recorded_reply>();
    auto start = start_arguments();
    // The two requests come from different addresses, because a second start from the same one
    // would take the first one's place.
    start.client_address = "10.1.0.1";
    EXPECT_EQ(pair(start, first).outcome, pairhttp::pair_outcome::parked);
    start.uniqueid = "client-2";
    start.client_address = "10.1.0.2";
    EXPECT_EQ(pair(start, second).outcome, pairhttp::pair_outcome::parked);

    // One whole line and the first half of the next arrive together. The reader must answer the
    // first request with 1111, keep "22", and join it to the "22" written later to make 2222 for
    // the second.
    const std::string typed = "1111\n22";
    ASSERT_EQ(::write(console[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The reply is sent on the reader's thread, so the test polls for it, for up to 5 seconds.
    for (int i = 0; i < 500 && first->sends == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(first->sends, 1);
    EXPECT_EQ(second->sends, 0) << "its line is not complete yet";
    ASSERT_EQ(::write(console[1], "22\n", 3), 3);
    for (int i = 0; i < 500 && second->sends == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(second->sends, 1);
    EXPECT_EQ(parse(second->xml).get<int>("root.paired"), 1);
    EXPECT_EQ(finish_handshake("1111").tree.get<int>("root.paired"), 1) << "the first line was the first client's PIN";

    // A third request is being prompted for when the reader goes: it ends
    // without waiting for a line.
    start.uniqueid = "client-3";
    start.client_address = "10.1.0.3";
    EXPECT_EQ(pair(start, std::make_shared<recorded_reply>()).outcome, pairhttp::pair_outcome::parked);
    // Three prompts in all, one for each request, show that the reader has reached the third
    // before it is destroyed.
    EXPECT_TRUE(prompted(3)) << sink.text();
    // The callback refers to the reader, so it must be replaced before the block ends and the
    // reader is gone.
    pairhttp::host_services::ask_console_pin = [](const std::string &) {};
  }
  ::close(console[0]);
  ::close(console[1]);
}
