/*
 * Stores cover images that are posted or linked by URL, and serves the cover of a configured app.
 * uploadCover checks access, derives the file name from the key and lets store_cover decode or
 * download the picture; a refusal there is thrown and becomes a bad-request reply. getAppCover
 * goes from the index in the route through the apps document to an image file.
 */
#include "confighttp/access_gate.h"
#include "confighttp/apps_api.h"
#include "confighttp/base64_text.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "foundation/test_overrides.h"
#include "http/url_helpers.h"
#include "platform/linux/config_directory.h"
#include "services/app_ids.h"
#include "services/app_image_file.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace confighttp {

  namespace {
    // Not derived from std::exception, so it needs its own handler, which replies with the message
    // and logs nothing.
    struct cover_refusal {
      std::string message;
    };

    // The tests put a loopback server with its own CA in the cover host's place.
    http::download_route cover_route() {
      return {test_override("VELTRANE_TEST_COVER_RESOLVE").value_or(""), test_override("VELTRANE_TEST_COVER_CA").value_or("")};
    }

    // A URL wins over posted data: when both are given, the data is ignored. Returning normally
    // means success; a failure is thrown as cover_refusal.
    void store_cover(const std::string &path, const std::string &url, const std::string &data) {
      if (url.empty()) {
        auto decoded = decode_base64(data);
        // The limit applies to the decoded bytes; the Base64 text itself is about a third longer.
        if (decoded.bytes.size() > app_images::max_image_bytes) {
          throw cover_refusal {"Cover image is larger than 8 MiB"};
        }
        if (save_text_file(path, decoded.bytes) != 0) {
          throw cover_refusal {"Failed to save cover"};
        }
        return;
      }
      // The whole host must be equal, so a subdomain of it is refused too.
      if (http::url_host(url) != cover_host) {
        throw cover_refusal {"Only " + std::string(cover_host) + " is allowed"};
      }
      http::download_limits limits;
      limits.max_bytes = app_images::max_image_bytes;
      if (!http::download_to_file(url, path, CURL_SSLVERSION_TLSv1_2, limits, cover_route())) {
        throw cover_refusal {"Failed to download cover"};
      }
    }
  }  // namespace

  void uploadCover(response_ptr response, request_ptr request) {
    if (!require_content_type(response, request, "application/json") || !check_web_access(response, request)) {
      return;
    }
    try {
      auto body = nlohmann::json::parse(request->content);
      auto key = body_text(body, "key");
      auto url = body_text(body, "url");
      auto data = body_text(body, "data");
      // An empty key would name the file just ".png", one file for all such uploads.
      if (key.empty()) {
        reply_bad_request(response, request, "Cover key is required");
        return;
      }
      auto directory = platf::config_directory() / "covers";
      ensure_directory_exists(directory.string());
      // Percent-encoding keeps "/" and ".." of a key inside the directory.
      auto path = (directory / (http::escape_url_component(key) + ".png")).string();
      store_cover(path, url, data);
      reply_json(response, {{"status", true}, {"path", path}});
    }
    catch (const cover_refusal &refused) {
      reply_bad_request(response, request, refused.message);
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "UploadCover: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void getAppCover(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    try {
      const auto apps = read_apps_document().value("apps", nlohmann::json::array());
      // stoul throws on a number too large for its type, which ends in the bad-request reply; a
      // number that fits but lies past the last app gives an empty entry and so "not found".
      const auto index = std::stoul(request->route_match[1].str());
      const auto entry = index < apps.size() && apps[index].is_object() ? apps[index] : nlohmann::json::object();
      // The type is tested first because value() with a text default throws on an entry that isn't
      // a string; such an entry counts as having no image.
      const auto image = entry.value("image-path", nlohmann::json("")).is_string() ? entry.value("image-path", "") : "";
      const auto resolved = resolve_app_image(image);
      // An app that resolves to the default picture has no cover of its own and gets the same "not
      // found" as one without an image.
      const auto cover = image.empty() || resolved == app_images::default_image ? std::nullopt
                                                                                 : app_images::read_image_file(resolved);
      if (!cover) {
        reply_not_found(response, request);
        return;
      }
      // "no-cache" lets the browser keep the picture but makes it ask again before each use, so a
      // replaced cover shows up.
      httpkit::header_map headers {{"Content-Type", "image/png"}, {"Cache-Control", "no-cache"}};
      set_security_headers(headers);
      response->write_reply(200, *cover, headers);
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "GetAppCover: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

}  // namespace confighttp
