#include "vm/guest_serverinfo.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/property_tree/detail/rapidxml.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vm {

  namespace {

    namespace rx = boost::property_tree::detail::rapidxml;

    constexpr std::size_t body_limit = 65536;

    bool curl_ready() {
      static std::once_flag once;
      static CURLcode result = CURLE_FAILED_INIT;
      std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
      return result == CURLE_OK;
    }

    bool dotted_ipv4(const std::string &address) {
      in_addr parsed {};
      return !address.empty() && address.size() <= 15 && address.find('\0') == std::string::npos &&
             ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
    }

    std::string_view node_name(const rx::xml_node<char> *node) {
      return {node->name(), node->name_size()};
    }

    bool blank(char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    // One child element of that name, without attributes, holding only
    // text, CDATA and comments: at most `bound` bytes, not all blank.
    bool element_ok(rx::xml_node<char> *root, std::string_view name, std::size_t bound) {
      rx::xml_node<char> *element = nullptr;
      for (auto *child = root->first_node(); child; child = child->next_sibling()) {
        if (node_name(child) == name) {
          if (element) {
            return false;
          }
          element = child;
        }
      }
      if (!element || element->first_attribute() || !element->first_node()) {
        return false;
      }
      std::size_t length = 0;
      bool printable = false;
      for (auto *part = element->first_node(); part; part = part->next_sibling()) {
        auto type = part->type();
        if (type == rx::node_comment) {
          continue;
        }
        if (type != rx::node_data && type != rx::node_cdata) {
          return false;
        }
        length += part->value_size();
        std::string_view text {part->value(), part->value_size()};
        printable = printable || std::any_of(text.begin(), text.end(), [](char c) { return !blank(c); });
      }
      return length <= bound && printable;
    }

    // The handle is released on every way out.
    struct easy_handle {
      CURL *handle = curl_easy_init();
      ~easy_handle() {
        if (handle) {
          curl_easy_cleanup(handle);
        }
      }
    };

  }  // namespace

  std::size_t curl_write_bounded(char *data, std::size_t size, std::size_t count, void *buffer) {
    if (size == 0) {
      return 0;
    }
    auto &body = *static_cast<std::string *>(buffer);
    if ((body_limit - body.size()) / size < count) {
      return 0;
    }
    try {
      body.append(data, size * count);
    } catch (...) {
      return 0;
    }
    return size * count;
  }

  bool parse_guest_serverinfo(const std::string &body) {
    if (body.find('\0') != std::string::npos || body.find("<!DOCTYPE") != std::string::npos ||
        body.find("<!ENTITY") != std::string::npos) {
      return false;
    }
    std::vector<char> text {body.begin(), body.end()};
    text.push_back('\0');
    char *start = text.data();
    if (body.starts_with("\xEF\xBB\xBF")) {
      start += 3;
    }
    // Text keeps its white space and its references translated; a closing
    // tag must repeat its element's name.
    constexpr int flags =
      rx::parse_declaration_node | rx::parse_comment_nodes | rx::parse_pi_nodes | rx::parse_validate_closing_tags;
    rx::xml_document<char> document;
    document.parse<flags>(start);

    rx::xml_node<char> *root = nullptr;
    for (auto *node = document.first_node(); node; node = node->next_sibling()) {
      if (node->type() != rx::node_element) {
        continue;
      }
      if (node_name(node) != "root" || root) {
        return false;
      }
      root = node;
    }
    if (!root) {
      return false;
    }
    rx::xml_attribute<char> *status = nullptr;
    for (auto *attribute = root->first_attribute(); attribute; attribute = attribute->next_attribute()) {
      if (std::string_view {attribute->name(), attribute->name_size()} == "status_code") {
        if (status) {
          return false;
        }
        status = attribute;
      }
    }
    if (!status || std::string_view {status->value(), status->value_size()} != "200") {
      return false;
    }
    return element_ok(root, "uniqueid", 256) && element_ok(root, "appversion", 64);
  }

  bool probe_guest_serverinfo(const std::string &address, std::uint32_t port, std::int64_t timeout_ms) {
    if (!dotted_ipv4(address) || port < 1 || port > 65535 || timeout_ms < 1) {
      return false;
    }
    try {
      if (!curl_ready()) {
        return false;
      }
      easy_handle easy;
      if (!easy.handle) {
        return false;
      }
      auto *curl = easy.handle;
      auto url = "https://" + address + ":" + std::to_string(port) + "/serverinfo";
      std::string body;
      auto timeout = static_cast<long>(timeout_ms);
      bool set = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, 800L)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_bounded) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body) == CURLE_OK;
      if (!set || curl_easy_perform(curl) != CURLE_OK) {
        return false;
      }
      long code = 0;
      if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
        return false;
      }
      return parse_guest_serverinfo(body);
    } catch (...) {
      return false;
    }
  }

}  // namespace vm
