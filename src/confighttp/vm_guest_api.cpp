// The guest agent's routes. The three guest routes take no web login: the
// trust token in the body, checked by the VM manager with the VM's identity
// and the sender's address, is their credential.

#include "confighttp/access_gate.h"
#include "confighttp/vm_routes.h"

#include "foundation/json_text.h"

#include "vm/guest_proxy.h"
#include "vm/guest_registration.h"
#include "vm/guest_registry.h"
#include "vm/vm_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace confighttp {

  namespace {

    void reply_guest(const response_ptr &response, const nlohmann::json &value) {
      static const httpkit::header_map headers {{"Content-Type", "application/json"}};
      response->write_reply(200, json_text(value), headers);
    }

    std::int32_t int32_member(const nlohmann::json &body, const char *name, std::int32_t fallback) {
      auto found = body.find(name);
      if (found == body.end()) {
        return fallback;
      }
      if (!found->is_number()) {
        throw std::invalid_argument(std::string(name) + " is not a number");
      }
      // A wider number must not wrap into another VM's id or port.
      const auto value = found->get<double>();
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(std::string(name) + " is out of range");
      }
      return found->get<std::int32_t>();
    }

    template <class T>
    void read_member(const nlohmann::json &body, const char *name, T &field) {
      if (auto found = body.find(name); found != body.end()) {
        field = found->get<T>();
      }
    }

    nlohmann::json object_body(web_request &request) {
      auto body = nlohmann::json::parse(request.content);
      if (!body.is_object()) {
        throw std::invalid_argument("request body is not a JSON object");
      }
      return body;
    }

    vm::GuestRegistration registration_of(const nlohmann::json &body) {
      vm::GuestRegistration r;
      r.vm_id = int32_member(body, "vm_id", r.vm_id);
      read_member(body, "vm_name", r.vm_name);
      read_member(body, "internal_ip", r.internal_ip);
      r.http_port = int32_member(body, "veltrane_port", r.http_port);
      r.https_port = int32_member(body, "veltrane_https_port", r.https_port);
      r.rtsp_port = int32_member(body, "rtsp_port", r.rtsp_port);
      r.video_udp_port = int32_member(body, "video_udp_port", r.video_udp_port);
      r.audio_udp_port = int32_member(body, "audio_udp_port", r.audio_udp_port);
      r.control_udp_port = int32_member(body, "control_udp_port", r.control_udp_port);
      read_member(body, "hdr_supported", r.hdr_supported);
      read_member(body, "token", r.token);
      if (auto codecs = body.find("codecs"); codecs != body.end() && codecs->is_array()) {
        for (const auto &codec : *codecs) {
          r.codecs.push_back(codec.get<std::string>());
        }
      }
      return r;
    }

    template <class Operation>
    void guest_identity_route(const response_ptr &response, const request_ptr &request, const char *error_prefix,
                              Operation operation) {
      log_web_request(*request);
      try {
        auto body = object_body(*request);
        const auto id = int32_member(body, "vm_id", -1);
        std::string token;
        read_member(body, "token", token);
        if (id >= 0 && operation(vm::VmManager::instance(), id, token, peer_address_text(*request))) {
          reply_guest(response, {{"status", true}});
        } else {
          reply_guest(response, {{"status", false}, {"error", "Invalid VM identity"}});
        }
      } catch (const std::exception &error) {
        reply_guest(response, {{"status", false}, {"error", std::string(error_prefix) + error.what()}});
      }
    }

  }  // namespace

  void getVmTrustToken(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    log_web_request(*request);
    const auto token = vm::make_trust_token();
    auto query = httpkit::parse_query_string(request->query_string);
    std::int32_t id = 0;
    if (auto found = query.find("vm_id"); found != query.end()) {
      // A value that is no 32-bit number fails the request: the framework
      // answers 500, and the log names the request and "stoi".
      id = std::stoi(found->second);
    }
    nlohmann::json reply {{"status", true}, {"token", token}};
    if (id >= 0) {
      vm::VmManager::instance().set_pending_guest_token(id, token);
      reply["vm_id"] = id;
    }
    reply_json(response, reply);
  }

  void postVmRegister(response_ptr response, request_ptr request) {
    log_web_request(*request);
    try {
      auto registration = registration_of(object_body(*request));
      std::int32_t session = -1;
      if (!vm::VmManager::instance().register_guest(registration, peer_address_text(*request), session)) {
        reply_guest(response, {{"status", false}, {"error", "Invalid VM identity, endpoint or trust token"}});
        return;
      }
      auto &proxy = vm::GuestProxyRegistry::instance();
      const auto nonce = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      reply_guest(response, {{"status", true},
                             {"session_nonce", std::to_string(nonce)},
                             {"proxy_ready", session >= 0},
                             {"proxy_https_port", proxy.proxy_https_port(session)},
                             {"proxy_http_port", proxy.proxy_http_port(session)}});
    } catch (const std::exception &error) {
      reply_guest(response, {{"status", false}, {"error", std::string("Registration error: ") + error.what()}});
    }
  }

  void postVmHeartbeat(response_ptr response, request_ptr request) {
    guest_identity_route(response, request, "Heartbeat error: ",
                         [](vm::VmManager &manager, std::int32_t id, const std::string &token, const std::string &sender) {
                           return manager.guest_heartbeat(id, token, sender);
                         });
  }

  void postVmDeregister(response_ptr response, request_ptr request) {
    guest_identity_route(response, request, "Deregister error: ",
                         [](vm::VmManager &manager, std::int32_t id, const std::string &token, const std::string &sender) {
                           return manager.deregister_guest(id, token, sender);
                         });
  }

}  // namespace confighttp
