/*
 * Decodes the enrolment JSON and checks it before a job starts. Decoding only fills the fields;
 * validate() judges them and rewrites some, so it must run before IP or HTTPListen is used.
 */
#include "certificates/certificate_config.h"

#include "common/address.h"
#include "common/json_members.h"

namespace quillmere {

  namespace {
    bool is_atext(char c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
      }
      return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }

    bool is_dot_atom(std::string_view text) {
      // Dots may only separate non-empty atoms: "a.b" passes, while ".a", "a." and "a..b" fail.
      // The empty test comes first because front() and back() need a character.
      if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) {
        return false;
      }
      for (char c : text) {
        if (c != '.' && !is_atext(c)) {
          return false;
        }
      }
      return true;
    }
  }  // namespace

  bool is_plain_email(std::string_view text) {
    // Splitting at the last @ leaves an earlier one in the local part, where is_atext refuses it,
    // so "a@b@c" fails.
    auto at = text.rfind('@');
    if (at == std::string_view::npos) {
      return false;
    }
    return is_dot_atom(text.substr(0, at)) && is_dot_atom(text.substr(at + 1));
  }

  error certificateConfig::validate() {
    auto address = ip_address::parse(IP);
    if (address) {
      // An IPv4-mapped IPv6 address is reduced to IPv4 first, so that the range checks judge the
      // embedded address.
      address = address->unmapped();
    }
    if (!address || !address->is_global_unicast() || address->is_private() || address->in_ipv4_prefix(0x64400000u, 10)) {
      return error("certificate ip must be the Host's static public IPv4 or IPv6 address");
    }
    // One spelling per address matters later: the state directory is named after this text, and
    // openCertificateState compares it with the saved one.
    IP = address->text();
    if (!AgreeTOS) {
      return error("agree_tos must be true after reviewing the Let's Encrypt Subscriber Agreement");
    }
    if (!Email.empty() && !is_plain_email(Email)) {
      return error("email must be a plain email address");
    }
    if (HTTPListen.empty()) {
      HTTPListen = ":80";
    }
    auto parts = split_host_port(HTTPListen);
    if (!parts || parts->second.empty() || parts->second == "0") {
      return error("http_listen must specify a TCP address and nonzero port reachable through public TCP 80");
    }
    return {};
  }

  error decodeCertificateJSON(std::string_view bytes, certificateConfig &target) {
    return decode_json_object(bytes, "certificateConfig",
                              json_members("certificateConfig.")
                                .text("ip", target.IP)
                                .text("email", target.Email)
                                .flag("agree_tos", target.AgreeTOS)
                                .flag("staging", target.Staging)
                                .text("http_listen", target.HTTPListen));
  }

}  // namespace quillmere
