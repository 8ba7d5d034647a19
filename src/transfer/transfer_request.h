#pragma once
// One transfer-protocol request as both entries hand it over: the browser
// bridge builds it from a "files" record, the pairing HTTPS server from the
// request line and body of a native client.

#include <cstdint>
#include <string>

namespace browser::files {

  struct request {
    std::string action;
    std::string id;  // transfer or snapshot id; the folder path for "browse"
    std::string body;  // metadata JSON, chunk bytes, or the decimal "read" size
    std::uint64_t offset = 0;
    bool download = false;
  };

  // True for the actions of the download side.
  bool is_download_action(const std::string &action);

}  // namespace browser::files
