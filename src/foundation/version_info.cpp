#include "foundation/version_info.h"

#include "foundation/logging.h"

namespace build_info {

  std::string_view version_text() {
    return VELTRANE_VERSION_TEXT;
  }

  std::string_view commit_id() {
    return VELTRANE_COMMIT;
  }

  std::string_view support_url() {
    return VELTRANE_SUPPORT_URL;
  }

  std::string version_line() {
    std::string line {"Veltrane version: "};
    line += version_text();
    line += " commit: ";
    line += commit_id();
    return line;
  }

}  // namespace build_info

namespace logging {

  void log_publisher_info() {
    BOOST_LOG(info_log) << "Package Publisher: " << "Third Party Publisher";
    BOOST_LOG(info_log) << "Publisher Website: " << "";
    BOOST_LOG(info_log) << "Get support: " << build_info::support_url();
  }

}  // namespace logging
