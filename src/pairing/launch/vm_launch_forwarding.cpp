#include "pairing/launch/vm_launch_forwarding.h"

#include "foundation/hex_text.h"
#include "foundation/logging.h"
#include "foundation/network.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace pairhttp::vm_launch {

  namespace {

    using ptree = boost::property_tree::ptree;

    constexpr const char *guest_not_ready = "Guest Veltrane is not ready; waiting for guest discovery or recovery.";
    constexpr const char *gpu_not_assigned =
      "The GPU is not assigned to this VM. Stop the VM, then start it from the Quillmere client \xe2\x80\x94 the GPU is "
      "passed through when the VM is started from the client.";

    void refuse(ptree &tree, int code, const std::string &message) {
      tree.put("root.<xmlattr>.status_code", code);
      tree.put("root.<xmlattr>.status_message", message);
      tree.put("root.gamesession", 0);
    }

    int transport_status(int status) {
      return status < 1 ? 502 : status;
    }

    std::optional<int> integer_of(const boost::optional<std::string> &text) {
      if (!text) {
        return std::nullopt;
      }
      try {
        std::size_t used = 0;
        int value = std::stoi(*text, &used);
        if (used == text->size()) {
          return value;
        }
      }
      catch (const std::logic_error &) {
      }
      return std::nullopt;
    }

    struct guest_answer {
      int code = 200;
      std::string url;
      std::string message;
    };

    guest_answer answer_of(const ptree &root, int http_status) {
      guest_answer answer;
      answer.code = integer_of(root.get_optional<std::string>("<xmlattr>.status_code")).value_or(http_status);
      answer.url = root.get("sessionUrl0", std::string());
      answer.message = root.get("<xmlattr>.status_message", std::string());
      return answer;
    }

    std::pair<int, std::string> forward_launch_request(const guest_side &guest, int session, const std::string &target) {
      auto [status, body] = guest.request(session, "GET", target, "", "", nullptr);
      BOOST_LOG(info_log) << "VM launch forward: status=" << status << " body_len=" << body.size() << " body=[" << logging::clip_peer_text(body) << "]";
      return {status, body};
    }

    void reject(ptree &tree, const guest_answer &answer) {
      BOOST_LOG(error_log) << "VM launch rejected: vm_status=" << answer.code << " msg=[" << logging::clip_peer_text(answer.message)
                           << "] sessionUrl empty=" << (answer.url.empty() ? 1 : 0);
      refuse(tree, answer.code == 200 ? 502 : answer.code,
             answer.message.empty() ? "VM launch failed (no RTSP session URL)" : answer.message);
    }

    void offer_clipboard(const guest_side &guest, int session, const launch_request_t &request, const ptree &root, ptree &tree) {
      const std::string *wanted = request.query("clipboard");
      if (!wanted || *wanted != "1" || integer_of(root.get_optional<std::string>("ClipboardProtocol")) != 1) {
        return;
      }
      auto id = clipboard_session_id_from_hex(root.get("ClipboardSession", std::string()));
      if (id.empty() || !guest.add_clipboard_route) {
        return;
      }
      auto flag = guest.stop_flag(session);
      auto alive = [flag] {
        auto held = flag.lock();
        return held && !held->load();
      };
      // The route holds the side's functions by value and the flag weakly:
      // it never keeps an ended proxy session alive.
      auto forward = [guest, session, flag](const std::string &envelope) {
        return guest_clipboard_relay(guest, session, flag, envelope);
      };
      if (guest.add_clipboard_route(id, session, alive, forward)) {
        tree.put("root.ClipboardProtocol", 1);
        tree.put("root.ClipboardSession", util::bytes_to_lower_hex(id));
      }
    }

  }  // namespace

  int desktop_id_from_app_list(const std::string &body) {
    ptree document;
    try {
      std::istringstream in {body};
      boost::property_tree::read_xml(in, document);
    }
    catch (const boost::property_tree::xml_parser_error &error) {
      BOOST_LOG(warning_log) << "VM app-list lookup failed; using default Desktop ID: " << error.message();
      return default_desktop_id;
    }
    auto root = document.get_child_optional("root");
    if (!root) {
      BOOST_LOG(warning_log) << "VM app-list lookup failed; using default Desktop ID: no <root> element";
      return default_desktop_id;
    }
    for (const auto &[name, child] : *root) {
      if (name == "App" && child.get("AppTitle", std::string()) == "Desktop") {
        return integer_of(child.get_optional<std::string>("ID")).value_or(default_desktop_id);
      }
    }
    return default_desktop_id;
  }

  std::string rewrite_launch_target(std::string target, int desktop_id) {
    auto replace_value = [&target](const std::string &key, const std::string &value) {
      auto start = target.find(key);
      if (start == std::string::npos) {
        return;
      }
      start += key.size();
      auto end = target.find('&', start);
      target.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
    };
    replace_value("appid=", std::to_string(desktop_id));
    replace_value("corever=", "0");
    return target;
  }

  std::optional<ptree> parse_guest_launch_reply(const std::string &body) {
    ptree document;
    try {
      std::istringstream in {body};
      boost::property_tree::read_xml(in, document);
    }
    catch (const boost::property_tree::xml_parser_error &error) {
      BOOST_LOG(error_log) << "VM launch XML parse error: " << error.message() << " body=[" << logging::clip_peer_text(body) << "]";
      return std::nullopt;
    }
    auto root = document.get_child_optional("root");
    if (!root) {
      BOOST_LOG(error_log) << "VM launch: no <root> element in response. body=[" << logging::clip_peer_text(body) << "]";
      return std::nullopt;
    }
    return *root;
  }

  std::string clipboard_session_id_from_hex(const std::string &text) {
    if (text.size() != 32) {
      return {};
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int value = 0;
      for (char c : {text[i], text[i + 1]}) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
          return {};
        }
        value = value * 16 + digit;
      }
      bytes.push_back(static_cast<char>(value));
    }
    return bytes;
  }

  std::pair<int, std::string> guest_clipboard_relay(const guest_side &guest, int session,
                                                    const std::weak_ptr<std::atomic<bool>> &stop_flag,
                                                    const std::string &envelope) {
    auto flag = stop_flag.lock();
    if (!flag || flag->load()) {
      return {403, ""};
    }
    auto [status, body] = guest.request(session, "POST", "/api/clipboard/v1", envelope,
                                        "Content-Type: application/octet-stream\r\n", flag);
    return {status >= 100 && status <= 599 ? status : 502, body};
  }

  void forward_launch(const guest_side &guest, int vm_id, const launch_request_t &request, ptree &tree) {
    if (!guest.guest_ready(vm_id)) {
      refuse(tree, 503, guest_not_ready);
      return;
    }
    if (!guest.gpu_on_vm_side()) {
      refuse(tree, 409, gpu_not_assigned);
      return;
    }
    const int session = guest.prepare_proxy(vm_id);
    if (session < 0) {
      refuse(tree, 503, "Failed to create proxy session");
      return;
    }
    // The guest starts its own Desktop and answers with clear RTSP, which
    // the proxy can relay and rewrite.
    auto app_list = guest.request(session, "GET", "/applist", "", "", nullptr);
    const auto target = rewrite_launch_target("/launch?" + request.raw_query, desktop_id_from_app_list(app_list.second));

    auto [status, body] = forward_launch_request(guest, session, target);
    if (status != 200) {
      BOOST_LOG(error_log) << "VM launch forward failed: status=" << status;
      refuse(tree, transport_status(status), "VM proxy request failed");
      return;
    }
    auto root = parse_guest_launch_reply(body);
    if (!root) {
      refuse(tree, 502, "Invalid VM response");
      return;
    }
    auto answer = answer_of(*root, 200);
    if (answer.code != 200 || answer.url.empty()) {
      if (answer.code != 400 && answer.message.find("already running") == std::string::npos) {
        reject(tree, answer);
        return;
      }
      BOOST_LOG(warning_log) << "VM launch: app already running on VM " << vm_id << " \xe2\x80\x94 canceling and retrying once";
      auto cancel = guest.request(session, "GET", "/cancel", "", "", nullptr);
      BOOST_LOG(info_log) << "VM cancel after sticky launch: status=" << cancel.first << " body=[" << logging::clip_peer_text(cancel.second) << "]";
      guest.pause(std::chrono::milliseconds(400));
      std::tie(status, body) = forward_launch_request(guest, session, target);
      if (status != 200) {
        refuse(tree, transport_status(status), "VM proxy request failed on retry");
        return;
      }
      root = parse_guest_launch_reply(body);
      if (!root) {
        refuse(tree, 502, "Invalid VM response on retry");
        return;
      }
      answer = answer_of(*root, status);
      if (answer.code != 200 || answer.url.empty()) {
        reject(tree, answer);
        return;
      }
    }

    if (!guest.start_proxy(session, request.peer_address)) {
      refuse(tree, 503, "Failed to start proxy session");
      return;
    }
    auto url = guest.rewrite_url(session, answer.url);
    if (auto unspecified = url.find("0.0.0.0"); unspecified != std::string::npos) {
      url.replace(unspecified, 7, net::address_for_url(request.local_address));
    }
    if (url.empty() || url.find("rtsp") == std::string::npos) {
      BOOST_LOG(error_log) << "VM launch: rewritten RTSP URL invalid: [" << logging::clip_peer_text(url) << "]";
      refuse(tree, 502, "Failed to rewrite VM RTSP URL");
      return;
    }
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.sessionUrl0", url);
    tree.put("root.gamesession", integer_of(root->get_optional<std::string>("gamesession")).value_or(1));
    offer_clipboard(guest, session, request, *root, tree);
    BOOST_LOG(info_log) << "VM launch proxied: vm_id=" << vm_id << " session=" << session << " url=" << logging::clip_peer_text(url);
  }

}  // namespace pairhttp::vm_launch
