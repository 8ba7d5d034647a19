#pragma once
// Saving settings into a configuration text that a person may have written:
// only the entries of settings whose value changes are touched, so comments,
// blank lines, order and lines the reader ignores stay as they were.

#include <string>
#include <utility>
#include <vector>

namespace config {

  // Setting name and value text, in the order new settings are appended.
  using setting_list = std::vector<std::pair<std::string, std::string>>;

  // `text` made to hold exactly `settings`: the entry that counts of a
  // setting whose value differs gets the new value where it stands, a
  // setting the text lacks is appended as "name = value", and every entry
  // of a name that `settings` lacks is removed with its line. New lines end
  // as the text's first line does.
  std::string edit_settings_text(const std::string &text, const setting_list &settings);

}  // namespace config
