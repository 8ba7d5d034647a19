#pragma once
// What this build is: version, commit and where users get support.

#include <string>
#include <string_view>

namespace build_info {

  std::string_view version_text();
  // 40 hexadecimal digits; all zeros when the tree was not a git checkout.
  std::string_view commit_id();
  std::string_view support_url();

  // "Veltrane version: <version> commit: <commit>"
  std::string version_line();

}  // namespace build_info

namespace logging {

  // The three publisher lines of the start-up log.
  void log_publisher_info();

}  // namespace logging
