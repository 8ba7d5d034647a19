#include "http/url_helpers.h"

#include <curl/curl.h>

namespace http {

  std::string escape_url_component(const std::string &text) {
    char *escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) {
      return {};
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
  }

  std::string url_host(const std::string &url) {
    CURLU *handle = curl_url();
    if (!handle) {
      return {};
    }
    std::string host;
    char *part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
  }

}  // namespace http
