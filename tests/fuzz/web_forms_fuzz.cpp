// Arbitrary bytes as the web API's request bodies: Base64 of credentials and
// covers, and a posted configuration through its checks into a hand-written
// file's text, which must read back as exactly the members it writes.
#include "confighttp/base64_text.h"
#include "confighttp/settings_validation.h"
#include "foundation/config_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

  void check_base64(std::string_view text) {
    auto decoded = confighttp::decode_base64(text);
    if (decoded.bytes.size() > text.size() / 4 * 3) {
      __builtin_trap();
    }
    if (decoded.valid && (text.size() % 4 != 0 || decoded.bytes.size() + 2 < text.size() / 4 * 3)) {
      __builtin_trap();
    }
  }

  // Comments, a blank line, a setting named twice and a list over two lines.
  const std::string hand_written = "# mine\nport = 48000\n\nlocale = fr # note\nport = 1\nkeybindings = [0x10,\n 0x20]\n";

  void check_settings(std::string_view text) {
    auto posted = nlohmann::json::parse(text, nullptr, false);
    if (posted.is_discarded()) {
      return;
    }
    std::string file;
    try {
      auto settings = confighttp::settings_as_written(posted, hand_written);
      confighttp::validate_browser_settings(settings);
      file = confighttp::settings_file_text(settings, hand_written);
    }
    catch (const std::exception &) {
      return;  // refused: nothing would be written
    }
    auto read_back = config::split_settings_text(file);
    std::size_t written = 0;
    for (const auto &[name, value] : posted.items()) {
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string &>().empty())) {
        continue;
      }
      ++written;
      auto found = read_back.find(name);
      if (found == read_back.end() || found->second != (value.is_string() ? value.get<std::string>() : value.dump())) {
        __builtin_trap();
      }
    }
    // The file's own settings that were not posted are gone.
    if (read_back.size() != written) {
      __builtin_trap();
    }
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  check_base64(text);
  check_settings(text);
  return 0;
}
