#include "platform/linux/host_facts.h"

#include "foundation/logging.h"
#include "foundation/test_overrides.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace platf {

  namespace {
    constexpr std::string_view blanks = " \t\r\n\v\f";

    std::string trimmed(std::string_view text) {
      auto first = text.find_first_not_of(blanks);
      if (first == std::string_view::npos) {
        return {};
      }
      auto last = text.find_last_not_of(blanks);
      return std::string {text.substr(first, last - first + 1)};
    }

    std::string cleaned_value(std::string_view raw) {
      auto value = trimmed(raw);
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }

    bool names_supported_distribution(const std::string &value) {
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      std::replace(lower.begin(), lower.end(), '\t', ' ');
      std::istringstream words {lower};
      std::string word;
      while (std::getline(words, word, ' ')) {
        if (word == "ubuntu" || word == "linuxmint") {
          return true;
        }
      }
      return false;
    }

    const distribution_facts &host_distribution() {
      static const distribution_facts facts = read_os_release(test_override("VELTRANE_TEST_OS_RELEASE").value_or("/etc/os-release"));
      return facts;
    }
  }  // namespace

  distribution_facts read_os_release(const std::string &path) {
    std::ifstream in {path};
    if (!in) {
      return {};
    }
    std::string id, like;
    std::string line;
    while (std::getline(in, line)) {
      std::string_view view {line};
      if (view.size() > 2 && view.starts_with("ID=")) {
        id = cleaned_value(view.substr(3));
      }
      else if (view.size() > 7 && view.starts_with("ID_LIKE=")) {
        like = cleaned_value(view.substr(8));
      }
    }
    if (names_supported_distribution(id)) {
      return {true, id};
    }
    if (names_supported_distribution(like)) {
      return {true, like};
    }
    return {false, id};
  }

  bool host_distribution_supported() {
    return host_distribution().supported;
  }

  std::string host_distribution_id() {
    return host_distribution().id;
  }

}  // namespace platf
