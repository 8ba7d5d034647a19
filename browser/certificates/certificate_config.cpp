#include "certificates/certificate_config.h"

#include "common/address.h"
#include "common/json_text.h"

namespace quillmere {

  namespace {
    bool is_atext(char c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
      }
      return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }

    bool is_dot_atom(std::string_view text) {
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

    error read_text(const nlohmann::json &value, std::string &target, const char *field) {
      if (value.is_null()) {
        return {};
      }
      if (!value.is_string()) {
        return error(std::string("json: cannot unmarshal ") + value.type_name() + " into Go struct field certificateConfig." + field + " of type string");
      }
      target = value.get<std::string>();
      return {};
    }

    error read_switch(const nlohmann::json &value, bool &target, const char *field) {
      if (value.is_null()) {
        return {};
      }
      if (!value.is_boolean()) {
        return error(std::string("json: cannot unmarshal ") + value.type_name() + " into Go struct field certificateConfig." + field + " of type bool");
      }
      target = value.get<bool>();
      return {};
    }
  }  // namespace

  bool is_plain_email(std::string_view text) {
    auto at = text.rfind('@');
    if (at == std::string_view::npos) {
      return false;
    }
    return is_dot_atom(text.substr(0, at)) && is_dot_atom(text.substr(at + 1));
  }

  error certificateConfig::validate() {
    auto address = ip_address::parse(IP);
    if (address) {
      address = address->unmapped();
    }
    if (!address || !address->is_global_unicast() || address->is_private() || address->in_ipv4_prefix(0x64400000u, 10)) {
      return error("certificate ip must be the Host's static public IPv4 or IPv6 address");
    }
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
    auto value = parse_json_strict(bytes);
    if (!value) {
      return value.failure();
    }
    if (value->is_null()) {
      return {};
    }
    if (!value->is_object()) {
      return error(std::string("json: cannot unmarshal ") + value->type_name() + " into Go value of type certificateConfig");
    }
    if (auto unknown = refuse_unknown_members(*value, {"ip", "email", "agree_tos", "staging", "http_listen"})) {
      return unknown;
    }
    for (const auto &[key, member] : value->items()) {
      error failure;
      if (key_matches(key, "ip")) {
        failure = read_text(member, target.IP, "ip");
      }
      else if (key_matches(key, "email")) {
        failure = read_text(member, target.Email, "email");
      }
      else if (key_matches(key, "agree_tos")) {
        failure = read_switch(member, target.AgreeTOS, "agree_tos");
      }
      else if (key_matches(key, "staging")) {
        failure = read_switch(member, target.Staging, "staging");
      }
      else if (key_matches(key, "http_listen")) {
        failure = read_text(member, target.HTTPListen, "http_listen");
      }
      if (failure) {
        return failure;
      }
    }
    return {};
  }

}  // namespace quillmere
