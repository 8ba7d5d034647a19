#include "foundation/config_warnings.h"

#include "foundation/config_readers.h"
#include "foundation/logging.h"

namespace config {

  std::vector<std::string> file_warnings;

  void warn_of_setting(std::string text) {
    BOOST_LOG(warning_log) << text;
    file_warnings.push_back(std::move(text));
  }

  void warn_of_refused_value(const setting_table &table, const std::string &name, std::string_view value,
                             std::string_view refusal, std::string_view outcome) {
    auto line = table.lines.find(name);
    auto where = line == table.lines.end() ? std::string {"on the command line"} :
                                             "on line [" + std::to_string(line->second) + "]";
    warn_of_setting("config: [" + name + "] = [" + logging::clip_peer_text(without_trailing_blanks(value)) + "] " +
                    where + " " + std::string {refusal} + "; " + std::string {outcome});
  }

  std::string counting(std::string_view kept) {
    return "[" + std::string {kept} + "] counts";
  }

}  // namespace config
