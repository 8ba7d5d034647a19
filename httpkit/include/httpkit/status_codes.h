#pragma once
// The reason phrases written in reply status lines.

#include <map>
#include <string>

namespace httpkit {

  // Code to "NNN Reason" text; built once on first use and never changed.
  const std::map<int, std::string> &status_code_texts();

  // The text of a code, or a shared empty text for a code not in the table.
  const std::string &status_text(int code);

}  // namespace httpkit
