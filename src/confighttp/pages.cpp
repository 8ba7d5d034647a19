#include "confighttp/pages.h"
#include "confighttp/access_gate.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "foundation/mime_types.h"
#include "foundation/test_overrides.h"
#include "foundation/web_credentials.h"

#include <iomanip>
#include <mutex>

namespace fs = std::filesystem;

namespace confighttp {

  namespace {
    httpkit::header_map with_security_headers(httpkit::header_map headers) {
      set_security_headers(headers);
      return headers;
    }

    // A host run from its build tree, or a damaged install, has no pages
    // where it looks: said once in the log, and to every request for one.
    void reply_missing_page(const response_ptr &response, const std::string &file) {
      static std::once_flag warned;
      std::call_once(warned, [&] {
        BOOST_LOG(warning_log) << "Web UI: page [" << file << "] is missing; the host looks for its pages in [" << web_directory() << "]";
      });
      response->write_reply(500, "The host cannot find this page (" + file + "): its installation is incomplete; its log names where it looked.\n",
                            with_security_headers({{"Content-Type", "text/plain; charset=utf-8"}}));
    }

    void reply_page(const response_ptr &response, const std::string &file, const httpkit::header_map &extra_headers) {
      auto page = load_present_text_file(web_directory() + file);
      if (!page) {
        reply_missing_page(response, file);
        return;
      }
      auto headers = with_security_headers(extra_headers);
      headers.emplace("Content-Type", "text/html; charset=utf-8");
      response->write_reply(200, *page, headers);
    }

    // Images and assets go out as they are on disk; a FIFO put in the place
    // of one is refused rather than waited on.
    void reply_file(const response_ptr &response, const request_ptr &request, const fs::path &path, std::string_view type) {
      auto file = read_regular_file(path.string());
      if (!file.text) {
        if (!file.missing) {
          BOOST_LOG(warning_log) << "Web UI: couldn't read [" << path.string() << "]: " << file.failure;
        }
        reply_not_found(response, request);
        return;
      }
      response->write_reply(200, *file.text, with_security_headers({{"Content-Type", std::string(type)}}));
    }

    bool path_exists(const fs::path &path) {
      std::error_code ec;
      return fs::exists(path, ec);
    }
  }  // namespace

  const std::string &web_directory() {
    static const std::string directory = test_override("VELTRANE_TEST_WEB_DIR").value_or(VELTRANE_SHARE_DIR "/web") + "/";
    return directory;
  }

  web_handler page_handler(std::string file, httpkit::header_map extra_headers) {
    return [file = std::move(file), extra_headers = std::move(extra_headers)](response_ptr response, request_ptr request) {
      if (!admit_request(response, request)) {
        return;
      }
      reply_page(response, file, extra_headers);
    };
  }

  void getWelcomePage(response_ptr response, request_ptr request) {
    log_web_request(*request);
    // Once a login exists the welcome page has nothing left to set up.
    if (!web_credentials::username.empty()) {
      reply_redirect(response, request, "/");
      return;
    }
    reply_page(response, "welcome.html", {});
  }

  void getFavicon(response_ptr response, request_ptr request) {
    log_web_request(*request);
    fs::path icon = web_directory() + "images/qlmlogo.ico";
    if (!path_exists(icon)) {
      reply_not_found(response, request);
      return;
    }
    reply_file(response, request, icon, "image/x-icon");
  }

  void getLogoImage(response_ptr response, request_ptr request) {
    log_web_request(*request);
    const bool svg = request->path.find("qlmlogo.svg") != std::string::npos;
    fs::path logo = web_directory() + (svg ? "images/qlmlogo.svg" : "images/logo-veltrane-45.png");
    if (!path_exists(logo)) {
      reply_not_found(response, request);
      return;
    }
    reply_file(response, request, logo, svg ? "image/svg+xml" : "image/png");
  }

  bool is_path_inside(const fs::path &path, const fs::path &base) {
    std::error_code ec;
    auto relative = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(base, ec));
    return relative.empty() ? false : *relative.begin() != "..";
  }

  void getAsset(response_ptr response, request_ptr request) {
    log_web_request(*request);
    std::error_code ec;
    // The path as received: no percent-decoding, so "%2e%2e" names no parent.
    auto path = fs::weakly_canonical(fs::path(web_directory()) / request->path.substr(1), ec);
    if (ec || !is_path_inside(path, fs::path(web_directory()) / "assets")) {
      BOOST_LOG(warning_log) << "Someone requested a path " << std::quoted(logging::clip_peer_text(path.string())) << " that is outside the assets folder";
      reply_bad_request(response, request, "Bad Request");
      return;
    }
    if (!path_exists(path)) {
      reply_not_found(response, request);
      return;
    }
    auto extension = path.extension().string();
    auto type = extension.empty() ? std::nullopt : mime_type_for_extension(std::string_view(extension).substr(1));
    if (!type || fs::is_directory(path, ec)) {
      reply_bad_request(response, request, "Bad Request");
      return;
    }
    reply_file(response, request, path, *type);
  }

}  // namespace confighttp
