#include "voice/companion_program.h"

#include "foundation/config.h"
#include "platform/process.h"

#include <fstream>
#include <string>
#include <string_view>

namespace sonobus {

  namespace {
    constexpr std::string_view mic_role_marker = "QLM_SONOBUS_MIC_ROLE_V1";
    constexpr std::size_t chunk_size = 65536;
    constexpr std::size_t max_chunks = 4096;
    const std::filesystem::path packaged_helper {"/usr/libexec/veltrane/sonobus"};
  }  // namespace

  std::optional<std::filesystem::path> find_executable() {
    if (!config::voice.sonobus_path.empty()) {
      return std::filesystem::path {config::voice.sonobus_path};
    }
    std::error_code ec;
    if (std::filesystem::exists(packaged_helper, ec)) {
      return packaged_helper;
    }
    if (auto found = platf::find_on_path("sonobus")) {
      return found;
    }
    return platf::find_on_path("SonoBus");
  }

  bool has_mic_role_support(const std::filesystem::path &executable) {
    std::ifstream in {executable, std::ios::binary};
    if (!in) {
      return false;
    }
    std::string carry;
    std::string chunk(chunk_size, '\0');
    for (std::size_t read = 0; read < max_chunks; ++read) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) {
        return false;
      }
      carry.append(chunk.data(), got);
      if (carry.find(mic_role_marker) != std::string::npos) {
        return true;
      }
      // A marker split across two chunks still shows in the next search.
      if (carry.size() > mic_role_marker.size() - 1) {
        carry.erase(0, carry.size() - (mic_role_marker.size() - 1));
      }
    }
    return false;
  }

}  // namespace sonobus
