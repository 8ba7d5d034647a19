// The control operations on their own state: the entry checks, the
// gateway's HTTPS report, sign-in with its spacing (for everyone and per
// account, which malformed attempts do not use up) and its table's limits,
// the sign-in check of the token operations, "start" with its refusals and
// the capture reservation, and "cancel".
#include "browser/control_operations.h"

#include "bridge_fixture.h"
#include "browser/bridge_records.h"
#include "browser/bridge_tokens.h"
#include "browser/hosting_status.h"
#include "transfer/clipboard_service.h"
#include "video/encoder_probe.h"

#include <chrono>
#include <future>
#include <thread>
#include <variant>

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;

  // Each test sends JSON requests through browser::command to a state_ of its own, with no socket
  // or accept loop between. An operation either answers with a JSON reply or throws, so the tests
  // compare replies with run() and thrown texts with raised(). Sign-in spacing builds up in
  // state_: login() and sign_in() clear it first, while tests of the spacing itself call run()
  // directly. The published HTTPS status and the capture reservation are not read from state_ but
  // through free functions such as browser::status_json() and browser::capture_held().
  class ControlOperations: public bridge_test::bridge_fixture {
  protected:
    // Both tokens must be in place before a request is built: status_report() copies them at the
    // time of the call, and "health" answers with the instance.
    void SetUp() override {
      bridge_fixture::SetUp();
      state_.instance_id = browser::random_hex_token();
      state_.status_credential = browser::random_hex_token();
    }

    json run(const json &request) { return browser::command(state_, request); }

    // The next "login" is past every sign-in spacing, as if a while had passed.
    void forget_spacing() {
      // The spacing lives in two places, one list for everyone and one entry per account. Clearing
      // just one would leave the other refusing. The sign-ins already made stay in state_.logins.
      state_.recent_logins = {};
      state_.next_account_login_at.clear();
    }

    json login(const std::string &name, const std::string &password) {
      forget_spacing();
      return run({{"op", "login"}, {"username", name}, {"password", password}});
    }

    // The raised text, or "reply" when the operation answered.
    std::string raised(const json &request) {
      // The order of the handlers matters: json::exception derives from std::exception, so behind
      // the general handler it would never be reached and the library's own wording would be
      // returned instead of the fixed "json error".
      try {
        run(request);
        return "reply";
      }
      catch (const json::exception &) {
        return "json error";
      }
      catch (const std::exception &error) {
        return error.what();
      }
    }

    // A refused sign-in has no "token", so value() gives an empty text: the failure is recorded
    // here and the test goes on with a token that no sign-in has.
    std::string sign_in(const std::string &name, const std::string &password) {
      auto reply = login(name, password);
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      return reply.value("token", "");
    }

    // The defaults form a start that is accepted. update() overwrites keys of the same name, so a
    // test passes just the field it wants different, as {"width", 1281}, and a refusal can be put
    // down to that field.
    json start_request(const std::string &token, json changes = json::object()) {
      json request {{"op", "start"}, {"token", token}, {"app", desktop_id_}, {"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 8000}};
      request.update(changes);
      return request;
    }

    json status_report(json status) {
      return {{"op", "https_status"}, {"instance", state_.instance_id}, {"status_token", state_.status_credential}, {"status", std::move(status)}};
    }

    browser::control_state state_;
  };

  // A request of exactly `size` compact bytes.
  json health_of_size(std::size_t size) {
    // Measured with an empty pad, the request is 24 bytes, so a size of 8192 gets 8168 letters.
    // Each 'x' adds exactly one byte because it needs no escaping. A size below 24 would wrap
    // around in the unsigned subtraction.
    json request {{"op", "health"}, {"pad", ""}};
    request["pad"] = std::string(size - browser::compact_text(request).size(), 'x');
    return request;
  }

}  // namespace

TEST_F(ControlOperations, EntryChecks) {
  EXPECT_EQ(run({{"op", "health"}}), json({{"ok", true}, {"instance", state_.instance_id}}));
  EXPECT_EQ(raised(json::array()), "Expected object");
  // A missing "op" and one that is not a text both surface as the JSON library's exception, not as
  // a refusal with a code.
  EXPECT_EQ(raised({{"token", "x"}}), "json error");
  EXPECT_EQ(raised({{"op", 5}}), "json error");
  // The limit is inclusive: 8192 bytes are answered and one more is refused, even though "health"
  // has no use for the pad.
  EXPECT_EQ(raised(health_of_size(8192)), "reply");
  EXPECT_EQ(raised(health_of_size(8193)), "Browser command too large");
  // Only "clipboard" may be larger; with no attached session it is refused.
  EXPECT_EQ(run({{"op", "clipboard"}, {"ticket", "t"}, {"data", std::string(20000, 'a')}}), json({{"ok", false}, {"code", 403}}));
}

// The attached session's clipboard: the ticket and session state, then the
// envelope's bounds and magic, each decided before the clipboard service is
// asked (none runs here, so an envelope that passes gets 503).
TEST_F(ControlOperations, ClipboardRelayChecks) {
  // With a service running, the rows that expect 503 would no longer show that an envelope passed
  // its checks.
  ASSERT_FALSE(clipboard::current_service());
  auto session = std::make_shared<clipboard::session>(std::string(16, 'k'), std::string(16, 'i'));
  ASSERT_TRUE(session->activate());
  {
    // Session and ticket are set together under the mutex that the clipboard lookup takes as well.
    // The inner scope lets it go before the first run(), which would otherwise wait for this same
    // thread.
    std::lock_guard lock {state_.session_mutex};
    state_.clipboard_session = session;
    state_.clipboard_ticket = "ticket";
  }
  // The size counts decoded bytes, while the text is hexadecimal with two digits a byte. The magic
  // fills the first four, so envelope(56) is 8 digits and 52 times "aa", 112 characters in all.
  auto envelope = [](std::size_t size, const std::string &magic = "51434231") {
    return magic + std::string(2 * (size - 4), 'a');
  };
  // Both bounds are inclusive: 56 and 1048632 bytes pass, 55 and 1048633 do not. The rows with a
  // wrong or empty ticket carry a good envelope, so their 403 comes from the ticket alone. In the
  // last row the colons make the text 116 characters long, yet it still counts as 56 bytes.
  const struct {
    std::string ticket;
    std::string data;
    int code;
  } cases[] = {
    {"other", envelope(56), 403},
    {"", envelope(56), 403},
    {"ticket", envelope(55), 400},
    {"ticket", envelope(1'048'633), 400},
    {"ticket", envelope(56, "51434132"), 400},  // "QCA1", a receipt's magic
    {"ticket", envelope(56), 503},
    {"ticket", envelope(1'048'632), 503},
    {"ticket", "51:43:42:31:" + envelope(56).substr(8), 503},  // separators are skipped
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run({{"op", "clipboard"}, {"ticket", c.ticket}, {"data", c.data}}), json({{"ok", false}, {"code", c.code}}))
      << c.ticket << " " << c.data.size();
  }
  // Data that is not a text is thrown as an error, unlike a malformed envelope, which is answered
  // with code 400.
  EXPECT_EQ(raised({{"op", "clipboard"}, {"ticket", "ticket"}, {"data", 5}}), "Invalid clipboard data");
  // A session its stream closed refuses even under the right ticket.
  session->close();
  EXPECT_EQ(run({{"op", "clipboard"}, {"ticket", "ticket"}, {"data", envelope(56)}}), json({{"ok", false}, {"code", 403}}));
}

TEST_F(ControlOperations, HttpsReportIsPublishedWhole) {
  const std::string longest(512, 'm');
  // The report leaves out origin and retry_at, which are then shown as empty texts. The message
  // has the greatest length allowed; the refused rows below add one character to it.
  EXPECT_EQ(run(status_report({{"state", "ready"}, {"message", longest}, {"expires_at", "2030-01-01"}})), json({{"ok", true}}));
  auto shown = browser::status_json();
  EXPECT_EQ(shown["state"], "ready");
  EXPECT_EQ(shown["message"], longest);
  EXPECT_EQ(shown["origin"], "");
  EXPECT_EQ(shown["retry_at"], "");
  EXPECT_EQ(shown["expires_at"], "2030-01-01");

  // Each of these two requests is right but for one field, so the raised text shows which check
  // refused it.
  auto wrong_instance = status_report({{"state", "error"}});
  wrong_instance["instance"] = browser::random_hex_token();
  auto wrong_credential = status_report({{"state", "error"}});
  wrong_credential["status_token"] = state_.status_credential.substr(1);
  // State names are matched with their case, so "Ready" is refused, and a status that is a bare
  // text counts as an invalid state. A time given as a number fails as a JSON type error.
  const struct {
    json request;
    std::string expected;
  } refused[] = {
    {wrong_instance, "Wrong Host instance"},
    {wrong_credential, "Invalid HTTPS status credential"},
    {status_report({{"state", "Ready"}}), "Invalid HTTPS state"},
    {status_report("ready"), "Invalid HTTPS state"},
    {status_report({{"state", "retrying"}, {"message", longest + "m"}}), "HTTPS status too long"},
    {status_report({{"state", "retrying"}, {"retry_at", 1700000000}}), "json error"},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(raised(c.request), c.expected) << c.request.dump();
  }
  // Nothing was published by the refused reports.
  EXPECT_EQ(browser::status_json()["message"], longest);
}

TEST_F(ControlOperations, SignInReplyAndRefusals) {
  auto reply = run({{"op", "login"}, {"username", "alice"}, {"password", "alice-password"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["token"].get<std::string>().size(), 64U);
  EXPECT_EQ(reply["expiresIn"], 900);
  EXPECT_EQ(reply["audio"], config::audio.stream_audio);
  EXPECT_EQ(reply["profileNegotiation"], 1);
  EXPECT_EQ(reply["videoProfiles"], json::array({"h264-high"}));
  EXPECT_EQ(reply["apps"], json::array({{{"id", std::to_string(desktop_id_)}, {"name", "Desktop"}},
                                        {{"id", std::to_string(sleeper_id_)}, {"name", "Sleeper"}}}));

  // A wrong password and an unknown name get the same reply, so the answer does not tell which
  // names exist.
  EXPECT_EQ(login("bob", "wrong"), browser::refusal(401, "Invalid username or password"));
  EXPECT_EQ(login("nobody", "x"), browser::refusal(401, "Invalid username or password"));

  // Here "reply" means only that the sizes were accepted: a refusal with code 401 is a reply too.
  // Names of 1 to 128 and passwords of 1 to 1024 characters pass; an empty or longer one is thrown
  // as invalid.
  const struct {
    std::string name;
    std::string password;
    std::string expected;
  } sizes[] = {
    {std::string(128, 'n'), std::string(1024, 'p'), "reply"},
    {std::string(129, 'n'), "p", "Invalid credentials"},
    {"m", std::string(1025, 'p'), "Invalid credentials"},
    {"", "p", "Invalid credentials"},
    {"o", "", "Invalid credentials"},
  };
  for (const auto &c : sizes) {
    forget_spacing();
    EXPECT_EQ(raised({{"op", "login"}, {"username", c.name}, {"password", c.password}}), c.expected) << c.name.size();
  }
  forget_spacing();
  EXPECT_EQ(raised({{"op", "login"}, {"username", "q"}}), "json error");
  EXPECT_EQ(raised({{"op", "login"}, {"username", 7}, {"password", "x"}}), "json error");

  forget_spacing();
  // This comes last because it takes the accounts away from the rest of the test. A database that
  // cannot be opened is raised as an error and not passed off as a wrong password.
  config::auth.auth_db_path = (directory_ / "missing" / "users.db").string();
  EXPECT_EQ(raised({{"op", "login"}, {"username", "r"}, {"password", "x"}}), "Account database unavailable");
}

TEST_F(ControlOperations, SignInSpacingForEveryoneAndPerAccount) {
  add_user("carol", "carol-password");
  // This goes through run() and not login(), which would clear the very spacing under test.
  auto attempt = [this](const std::string &name) {
    return run({{"op", "login"}, {"username", name}, {"password", name + "-password"}});
  };
  const auto wait = browser::refusal(429, "Please wait before signing in again");
  EXPECT_EQ(attempt("alice")["ok"], true);
  // Another account right behind it is still admitted...
  EXPECT_EQ(attempt("bob")["ok"], true);
  // ...while the same name waits its 500 ms, whatever the outcome was...
  EXPECT_EQ(attempt("alice"), wait);
  EXPECT_EQ(run({{"op", "login"}, {"username", "bob"}, {"password", "wrong"}}), wait);
  // ...and nobody's password is checked a third time within the second.
  EXPECT_EQ(attempt("carol"), wait);
  // After 600 ms alice's own 500 ms are over, but the sign-ins of alice and bob still fill the two
  // places of the running second. The next 500 ms bring the total to 1100 ms, which frees both.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(attempt("alice"), wait) << "two checks began less than a second ago";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(attempt("carol")["ok"], true);
  // A refusal does not push the next admission further.
  EXPECT_EQ(attempt("carol"), wait);
  EXPECT_EQ(attempt("alice")["ok"], true);
  // Bob's own wait ended long ago; he is refused because carol and alice have just taken both
  // places of the new second.
  EXPECT_EQ(attempt("bob"), wait);
}

TEST_F(ControlOperations, MalformedSignInsTakeNoPlace) {
  const json malformed[] = {
    {{"op", "login"}, {"username", "alice"}, {"password", ""}},
    {{"op", "login"}, {"username", "alice"}},
    {{"op", "login"}, {"username", "alice"}, {"password", 5}},
    {{"op", "login"}, {"username", ""}, {"password", "alice-password"}},
    {{"op", "login"}, {"username", std::string(129, 'a')}, {"password", "alice-password"}},
  };
  // Fifteen malformed attempts come before the good ones. Had any of them counted, alice would
  // still be inside her 500 ms or the two places would be gone. No spacing is cleared in this
  // test, so that would show.
  for (int round = 0; round < 3; ++round) {
    for (const auto &request : malformed) {
      EXPECT_NE(raised(request), "reply") << request.dump();
    }
  }
  // Both places of this second, and alice's own turn, are still free.
  EXPECT_EQ(run({{"op", "login"}, {"username", "alice"}, {"password", "alice-password"}})["ok"], true);
  EXPECT_EQ(run({{"op", "login"}, {"username", "bob"}, {"password", "bob-password"}})["ok"], true);
}

TEST_F(ControlOperations, SignInTableLimit) {
  // Four sign-ins are one account's full share. With one for each of the 60 new users they fill
  // the table to exactly 64.
  for (int i = 0; i < 4; ++i) {
    sign_in("alice", "alice-password");
  }
  for (int i = 0; i < 60; ++i) {
    add_user("user" + std::to_string(i), "pw");
    sign_in("user" + std::to_string(i), "pw");
  }
  EXPECT_EQ(state_.logins.size(), 64U);
  // The password is judged before the table's limit: even with a full table a wrong password gets
  // 401, and only a right one learns that there is no room.
  EXPECT_EQ(login("bob", "wrong"), browser::refusal(401, "Invalid username or password"));
  EXPECT_EQ(login("bob", "bob-password"), browser::refusal(429, "Too many browser logins"));
  // An account that holds its share already replaces its own oldest instead.
  EXPECT_EQ(login("alice", "alice-password")["ok"], true);
  EXPECT_EQ(state_.logins.size(), 64U);
}

TEST_F(ControlOperations, AnAccountsNewSignInReplacesItsOldest) {
  std::vector<std::string> tokens;
  // With a share of four, the fifth sign-in pushes out tokens[0] and the sixth tokens[1]. Four of
  // alice's remain and bob's makes five, which also shows that the share is counted per account.
  for (int i = 0; i < 6; ++i) {
    tokens.push_back(sign_in("alice", "alice-password"));
    std::this_thread::sleep_for(2ms);  // distinct expiry times
  }
  const auto bob = sign_in("bob", "bob-password");
  EXPECT_EQ(state_.logins.size(), 5U);
  auto logout = [this](const std::string &token) { return run({{"op", "logout"}, {"token", token}}); };
  EXPECT_EQ(logout(tokens[0]), browser::refusal(401, "Sign in again"));
  EXPECT_EQ(logout(tokens[1]), browser::refusal(401, "Sign in again"));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(logout(tokens[i]), json({{"ok", true}})) << i;
  }
  EXPECT_EQ(logout(bob), json({{"ok", true}}));
}

TEST_F(ControlOperations, SignInInThreeSteps) {
  // What the accept loop does, with the password check wherever it likes.
  auto begun = browser::begin_sign_in(state_, {{"op", "login"}, {"username", "alice"}, {"password", "alice-password"}});
  ASSERT_TRUE(std::holds_alternative<browser::password_check>(begun));
  const auto check = std::get<browser::password_check>(begun);
  EXPECT_TRUE(state_.logins.empty()) << "nothing signed in before the check";
  // The spacing counts from the sign-in's start: asked at once, before the
  // slow password checks below can outlast it.
  EXPECT_EQ(std::get<json>(browser::begin_sign_in(state_, {{"op", "login"}, {"username", "alice"}, {"password", "x"}})),
            browser::refusal(429, "Please wait before signing in again"));
  // verify_password() is given the check alone and not state_, which is why it can run on another
  // thread. The reference to check stays valid because get() waits for the result within this
  // statement.
  const auto hash = std::async(std::launch::async, [&check] { return browser::verify_password(check); }).get();
  ASSERT_TRUE(hash);
  auto reply = browser::finish_sign_in(state_, check.account, hash);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(state_.logins.at(reply["token"].get<std::string>()).password_hash, *hash);

  EXPECT_FALSE(browser::verify_password({"alice", "wrong"}));
  EXPECT_FALSE(browser::verify_password({"nobody", "x"}));
  // An empty hash stands for a failed check, whatever the cause, and the last step turns it into
  // the common 401.
  EXPECT_EQ(browser::finish_sign_in(state_, "alice", std::nullopt), browser::refusal(401, "Invalid username or password"));
}

TEST_F(ControlOperations, SignInWhileTheEncodersAreProbed) {
  // The first promise makes sure the other thread has been through its locking before the sign-in
  // starts; the second keeps that thread, and with it the lock, in place until the reply is there.
  std::promise<void> held;
  std::promise<void> release;
  std::thread prober([&] {
    auto lock = video::try_lock_encoder_probe();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
  // which ends the whole program.
  EXPECT_EQ(login("alice", "alice-password"), browser::refusal(409, "Host is preparing capture"));
  release.set_value();
  prober.join();
  // The sign-in was still made; it only had no reply to carry its token.
  EXPECT_EQ(state_.logins.size(), 1U);
}

TEST_F(ControlOperations, TokenOperationsNeedAValidSignIn) {
  const auto again = browser::refusal(401, "Sign in again");
  // The sign-in is checked before the operation's name, so without a valid token an unknown
  // operation gets the same 401 as a known one. Only a signed-in caller is told that the name is
  // unknown.
  EXPECT_EQ(run({{"op", "whatever"}}), again);
  EXPECT_EQ(run({{"op", "whatever"}, {"token", "0"}}), again);
  EXPECT_EQ(run({{"op", "start"}}), again);
  const auto token = sign_in("alice", "alice-password");
  EXPECT_EQ(raised({{"op", "whatever"}, {"token", token}}), "Unknown browser operation");
  EXPECT_EQ(raised({{"token", token}, {"op", ""}}), "Unknown browser operation");

  EXPECT_EQ(run({{"op", "logout"}, {"token", token}}), json({{"ok", true}}));
  EXPECT_EQ(run({{"op", "logout"}, {"token", token}}), again);

  const auto bob = sign_in("bob", "bob-password");
  // The token itself was never logged out. It is refused because its account is gone, so holding a
  // token is not enough.
  delete_user("bob");
  EXPECT_EQ(run({{"op", "cancel"}, {"token", bob}}), again);
  // A new account of the same name does not inherit the sign-in.
  add_user("bob", "bob-password");
  EXPECT_EQ(run({{"op", "cancel"}, {"token", bob}}), again);
}

TEST_F(ControlOperations, StartReservesTheCaptureWithATicket) {
  const auto token = sign_in("alice", "alice-password");
  auto reply = run(start_request(token));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["ticket"].get<std::string>().size(), 64U);
  EXPECT_EQ(reply["ticket"], state_.ticket);
  EXPECT_EQ(reply["expiresIn"], 15);
  EXPECT_EQ(reply["bitrate"], 8000);
  EXPECT_EQ(reply["videoProfile"], "h264-high");
  EXPECT_EQ(reply["bitDepth"], 8);
  EXPECT_EQ(reply["presentation"], "sdr");
  EXPECT_TRUE(browser::capture_held());
  EXPECT_FALSE(browser::capture_release_requested());
  // An ASSERT, because the next line dereferences the pending start. That start keeps the sign-in
  // it was made with, which ties the ticket to an account.
  ASSERT_TRUE(state_.pending_start);
  EXPECT_EQ(state_.pending_start->signin.account, "alice");

  // The reservation counts as a session: a second start is refused and
  // leaves the first one as it was.
  const auto ticket = state_.ticket;
  EXPECT_EQ(run(start_request(token)), browser::refusal(409, "Host already has an active or starting client"));
  EXPECT_EQ(state_.ticket, ticket);
}

TEST_F(ControlOperations, StartRefusals) {
  const auto token = sign_in("alice", "alice-password");
  auto unsupported = run(start_request(token, {{"videoFormat", 1}}));
  EXPECT_EQ(unsupported["code"], 415);
  EXPECT_EQ(unsupported["error"], "No mutually supported browser video profile. Request a compatible 8-bit/H.264 stream or use the native client.");
  EXPECT_EQ(unsupported["supportedProfiles"], json::array({"h264-high"}));
  // Looks for an id that neither application has, whatever ids the fixture was given: with 1 and 2
  // taken it stops at 3.
  int unused_id = 1;
  while (unused_id == desktop_id_ || unused_id == sleeper_id_) {
    ++unused_id;
  }
  EXPECT_EQ(raised(start_request(token, {{"app", unused_id}})), "Unknown application");
  EXPECT_EQ(raised(start_request(token, {{"width", 1281}})), "Dimensions must be even");

  ASSERT_EQ(launch_app(sleeper_id_, proc::launch_parameters {}), 0);
  // The refusal names the application that starting again resumes.
  auto refused = browser::refusal(409, "Another application is running; resume that application first");
  refused["runningApp"] = "Sleeper";
  EXPECT_EQ(run(start_request(token)), refused);
  // A refused start must leave no reservation behind, or the start of the running application
  // below would be refused as well.
  EXPECT_FALSE(browser::capture_held());
  EXPECT_FALSE(state_.pending_start);
  EXPECT_EQ(run(start_request(token, {{"app", sleeper_id_}}))["ok"], true);
}

TEST_F(ControlOperations, StartCapsTheBitrate) {
  const auto token = sign_in("alice", "alice-password");
  // A cap of 12000 brings the requested 45000 down to 12000, while a cap of 0 means no cap and
  // lets 45000 through.
  for (auto [cap, expected] : {std::pair {12000, 12000}, std::pair {0, 45000}}) {
    config::video.max_bitrate = cap;
    EXPECT_EQ(run(start_request(token, {{"bitrate", 45000}}))["bitrate"], expected);
    // Both steps are needed between the rounds: one drops the pending start in state_, the other
    // frees the capture. A reservation left over would have the second start refused with 409.
    browser::drop_pending_start(state_);
    browser::mark_capture_released();
  }
}

TEST_F(ControlOperations, CancelReleasesOnlyTheOwnersTicket) {
  const auto alice = sign_in("alice", "alice-password");
  const auto bob = sign_in("bob", "bob-password");
  const json released {{"ok", true}, {"released", true}};
  EXPECT_EQ(run({{"op", "cancel"}, {"token", alice}, {"ticket", "x"}}), released);  // nothing pending
  run(start_request(alice));
  const auto ticket = state_.ticket;
  const auto not_bobs = browser::refusal(403, "The ticket belongs to another account");
  EXPECT_EQ(run({{"op", "cancel"}, {"token", bob}, {"ticket", ticket}}), not_bobs);
  // The owner's cancel with a ticket that does not match is answered as released but touches
  // nothing: the capture stays held and the ticket stays valid. The reply alone therefore does not
  // show that this call ended a reservation.
  EXPECT_EQ(run({{"op", "cancel"}, {"token", alice}, {"ticket", ticket.substr(1)}}), released);
  EXPECT_TRUE(browser::capture_held());
  EXPECT_EQ(state_.ticket, ticket);

  // With a session attached the session is asked to end instead.
  state_.session_attached = true;
  EXPECT_EQ(run({{"op", "cancel"}, {"token", bob}, {"ticket", ticket}}), not_bobs);
  EXPECT_FALSE(browser::capture_release_requested());
  // Here "released" is false because the capture stays held: the cancel only sets the release
  // request. Bob's refused attempt just before must not have set it.
  EXPECT_EQ(run({{"op", "cancel"}, {"token", alice}, {"ticket", ticket}}), json({{"ok", true}, {"released", false}}));
  EXPECT_TRUE(browser::capture_release_requested());
  EXPECT_TRUE(browser::capture_held());
  state_.session_attached = false;

  // With no session attached, the same request ends the reservation at once: the capture, the
  // pending start and the ticket all go together.
  EXPECT_EQ(run({{"op", "cancel"}, {"token", alice}, {"ticket", ticket}}), released);
  EXPECT_FALSE(browser::capture_held());
  EXPECT_FALSE(state_.pending_start);
  EXPECT_TRUE(state_.ticket.empty());
}
