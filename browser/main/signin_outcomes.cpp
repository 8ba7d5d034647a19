#include "main/signin_outcomes.h"

#include "common/json_text.h"
#include "common/logger.h"
#include "common/text.h"

namespace quillmere {

  namespace {
    // Longer than the host's sign-ins ever live; beyond it a reply is not believed.
    constexpr long long longest_sign_in_seconds = 86400;

    std::string text_member(const nlohmann::json &object, const char *name) {
      auto found = object.find(name);
      return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    bool is_op(const nlohmann::json &request, std::string_view op) {
      return text_member(request, "op") == op;
    }

    void remember_granted(gateway &g, const nlohmann::json &request, const nlohmann::json &answer) {
      auto token = text_member(answer, "token");
      auto lifetime = answer.find("expiresIn");
      if (!is_lower_hex(token, 64) || lifetime == answer.end() || !lifetime->is_number_integer()) {
        return;
      }
      auto seconds = lifetime->get<long long>();
      if (seconds > 0 && seconds <= longest_sign_in_seconds) {
        g.signins.remember(token, text_member(request, "username"), std::chrono::seconds(seconds));
      }
    }
  }  // namespace

  bool sign_in_locked_out(gateway &g, const std::string &address, const nlohmann::json &request) {
    return is_op(request, "login") && g.signInFailures.blocked(address);
  }

  void learn_from_reply(gateway &g, const std::string &address, const nlohmann::json &request, std::string_view reply) {
    auto answer = parse_json(reply);
    if (!answer || !answer->is_object()) {
      return;
    }
    auto ok = answer->find("ok");
    auto code = answer->find("code");
    const bool granted = ok != answer->end() && *ok == true;
    const bool refused_as_unknown = !granted && code != answer->end() && *code == 401;
    if (is_op(request, "login")) {
      // The host answers a sign-in it could not take (an empty password, a
      // missing name) with 400: it is as much a guess as a wrong password.
      const bool refused_as_malformed = !granted && code != answer->end() && *code == 400;
      if (granted) {
        g.signInFailures.record_success(address);
        remember_granted(g, request, *answer);
      }
      else if ((refused_as_unknown || refused_as_malformed) && g.signInFailures.record_failure(address)) {
        log_line("Browser sign-in: [" + address + "] -- too many failed sign-ins, refused for a minute");
      }
      return;
    }
    // A sign-out, or a token the host no longer knows, ends the sign-in here too.
    if ((is_op(request, "logout") && granted) || refused_as_unknown) {
      g.signins.forget(text_member(request, "token"));
    }
  }

}  // namespace quillmere
