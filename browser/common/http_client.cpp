/*
 * Runs one blocking HTTP exchange per call, each on a libcurl handle of its own. The request keeps
 * a transfer record on its stack and gives its address to three callbacks, which libcurl calls
 * while curl_easy_perform runs: they collect the reply, enforce the body limit and watch the
 * context. A callback can stop the transfer only through its return value, so the reason for a
 * stop is worked out afterwards from the result code and the over_limit mark.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quillmere {

  namespace {
    void global_curl_init() {
      // Global set-up must come before the first easy handle and must not run twice at once, so
      // clients built on several threads meet at this flag.
      static std::once_flag once;
      std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    struct transfer {
      const http_client_settings *settings;
      const context *ctx;
      http_reply reply;
      bool over_limit = false;
    };

    std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
      auto *state = static_cast<transfer *>(user);
      auto bytes = size * count;
      // With a limit of 10 and 8 bytes held, a piece of 2 still fits, while one of 3 would make 11
      // and is refused whole. Returning 0 for a piece that has bytes makes libcurl end the
      // transfer with a write error.
      if (state->settings->body_limit > 0 && state->reply.body.size() + bytes > state->settings->body_limit) {
        state->over_limit = true;
        return 0;
      }
      state->reply.body.append(data, bytes);
      return bytes;
    }

    std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
      auto *state = static_cast<transfer *>(user);
      std::string line(data, size * count);
      auto colon = line.find(':');
      // The status line and the blank line that ends the headers come through here too and have no
      // colon. Splitting at the first colon keeps later ones, as in a URL, within the value:
      // "Retry-After: 120\r\n" is stored as "retry-after" and "120".
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto &c : name) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.erase(0, 1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
          value.pop_back();
        }
        state->reply.headers.emplace(std::move(name), std::move(value));
      }
      // Anything but the full size would make libcurl abort, so skipped lines are reported as
      // taken as well.
      return size * count;
    }

    int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      auto *state = static_cast<transfer *>(user);
      return state->ctx && state->ctx->done() ? 1 : 0;
    }
  }  // namespace

  // The lookup is exact and names are stored in lower case, so ask for "retry-after", not
  // "Retry-After". An absent header and one with an empty value both give an empty string.
  std::string http_reply::header(const std::string &name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }

  http_client::http_client(context_ptr ctx, http_client_settings settings): ctx_(std::move(ctx)), settings_(std::move(settings)) {
    global_curl_init();
  }

  outcome<http_reply> http_client::request(const std::string &method, const std::string &url, const std::vector<std::string> &headers,
                                           const std::string &body) const {
    if (ctx_ && ctx_->done()) {
      return error::wrap(method + " " + url, ctx_->err());
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      return error("http client unavailable");
    }
    transfer state {&settings_, ctx_.get(), {}, false};
    auto *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy variables in the environment have no effect.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    // This value sets a floor: TLS 1.3 can still be negotiated.
    if (settings_.tls12_minimum) {
      curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    }
    auto trusted = settings_.trusted_pem.empty() ? system_roots_pem() : settings_.trusted_pem;
    // The copy flag lets libcurl keep its own bytes, so the local text need not outlive the
    // option.
    curl_blob roots {const_cast<char *>(trusted.data()), trusted.size(), CURL_BLOB_COPY};
    if (!trusted.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    }
    if (!settings_.user_agent.empty()) {
      curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    // Progress reporting is off by default, and on_progress would then never be called to notice
    // an ended context.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // NOBODY also tells libcurl not to wait for a body, which merely renaming the method to HEAD
    // would not do.
    if (method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    }
    else if (method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // libcurl keeps only this pointer; body stays alive until the transfer returns. The explicit
      // size lets it contain zero bytes.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    else if (method != "GET") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist *list = nullptr;
    for (const auto &header : headers) {
      list = curl_slist_append(list, header.c_str());
    }
    // libcurl does not take over the list, so it has to live through the transfer and is freed
    // here on every return.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
    if (list) {
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    }
    auto result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
      if (result == CURLE_ABORTED_BY_CALLBACK && ctx_) {
        return error::wrap(method + " " + url, ctx_->err());
      }
      // Checked before the general case, which would report only libcurl's write error.
      if (state.over_limit) {
        return error(method + " " + url + ": response body too large");
      }
      auto kind = result == CURLE_OPERATION_TIMEDOUT ? error_kind::timed_out : error_kind::plain;
      return error(method + " " + url + ": " + curl_easy_strerror(result), kind);
    }
    // Any HTTP status counts as success here, 404 or 500 included; callers must look at status
    // themselves.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &state.reply.status);
    return state.reply;
  }

  std::string system_roots_pem() {
    const char *path = std::getenv("QUILLMERE_BROWSER_ACME_ROOTS");
    if (!path || !*path) {
      return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

}  // namespace quillmere
