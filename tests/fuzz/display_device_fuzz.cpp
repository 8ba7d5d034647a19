// Display records read from outside text (a settings manager's persisted
// state) and EDID bytes from a display: no input may crash the reader, and
// whatever reads must write and read back to the same value.
#include "display_device/edid.h"
#include "display_device/json.h"
#include "display_device/logging.h"

#include <cstdlib>
#include <string>

namespace {

  template <class T>
  void read_write_read(const std::string &text) {
    T value {};
    if (!display_device::readJsonText(text, value)) {
      return;
    }
    bool written = false;
    const auto again_text = display_device::writeJsonText(value, 2, &written);
    T again {};
    if (!written || !display_device::readJsonText(again_text, again) || !(again == value)) {
      std::abort();
    }
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = []() {
    display_device::Logger::instance().installCallback([](display_device::Logger::LogLevel, const std::string &) {});
    return true;
  }();
  (void) quiet;

  const std::string text(reinterpret_cast<const char *>(data), size);
  read_write_read<display_device::DeviceEntryList>(text);
  read_write_read<display_device::SingleDisplayConfiguration>(text);
  read_write_read<display_device::EdidSummary>(text);
  read_write_read<display_device::StringSet>(text);
  display_device::parse_edid({data, size});
  return 0;
}
