#pragma once
// The web UI's pages, images and static assets, served as installed from the
// web directory: gated pages, the first-run welcome page, the icon and logo
// images and everything under "/assets/" (kept inside its directory).

#include "confighttp/web_exchange.h"

#include <httpkit/header_map.h>

#include <filesystem>
#include <string>

namespace confighttp {

  // The installed web directory, with its trailing "/".
  const std::string &web_directory();

  // A gated page: the file's text as "text/html; charset=utf-8" with the
  // security headers and the page's own extra headers.
  web_handler page_handler(std::string file, httpkit::header_map extra_headers = {});

  void getWelcomePage(response_ptr response, request_ptr request);
  void getFavicon(response_ptr response, request_ptr request);
  void getLogoImage(response_ptr response, request_ptr request);
  void getAsset(response_ptr response, request_ptr request);

  // The path, relative to the base (both canonical as far as they exist),
  // does not climb out of it with "..".
  bool is_path_inside(const std::filesystem::path &path, const std::filesystem::path &base);

}  // namespace confighttp
