#pragma once
// The applications page's API: the applications file as JSON, adding,
// replacing and deleting entries, stopping the running application, the
// application list in the pairing protocol's form, and cover images.

#include "confighttp/web_exchange.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace confighttp {

  // The one host covers are downloaded from; the applications page fetches
  // its cover search there too.
  inline constexpr std::string_view cover_host = "images.igdb.com";

  void getAppList(response_ptr response, request_ptr request);
  void getApps(response_ptr response, request_ptr request);
  void saveApp(response_ptr response, request_ptr request);
  void deleteApp(response_ptr response, request_ptr request);
  void closeApp(response_ptr response, request_ptr request);
  void uploadCover(response_ptr response, request_ptr request);
  // The cover image of the entry at an index of the applications file, as
  // clients get it; 404 when the entry has no cover of its own.
  void getAppCover(response_ptr response, request_ptr request);

  // The applications file as JSON; a file that is no JSON throws
  // std::runtime_error saying where and why in words.
  nlohmann::json read_apps_document();

}  // namespace confighttp
