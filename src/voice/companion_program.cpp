/*
 * Chooses the companion executable and searches a file for the microphone role marker.
 * find_executable takes the first match in a fixed order and returns a configured path without
 * looking whether it exists. has_mic_role_support reads the file's bytes and never runs it; a file
 * that cannot be opened counts as having no support.
 */
#include "voice/companion_program.h"

#include "foundation/config.h"
#include "platform/linux/owned_fd.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace sonobus {

  namespace {
    constexpr std::string_view mic_role_marker = "QLM_SONOBUS_MIC_ROLE_V1";
    constexpr std::size_t chunk_size = 65536;
    // 4096 rounds of 65536 bytes make 268435456 bytes; a short read uses up a round as well.
    constexpr std::size_t max_chunks = 4096;
    const std::filesystem::path packaged_helper {"/usr/libexec/veltrane/sonobus"};
  }  // namespace

  std::optional<std::filesystem::path> find_executable() {
    if (!config::voice.sonobus_path.empty()) {
      return std::filesystem::path {config::voice.sonobus_path};
    }
    std::error_code ec;
    // With `ec` given, a failed lookup counts as "not there" instead of throwing.
    if (std::filesystem::exists(packaged_helper, ec)) {
      return packaged_helper;
    }
    if (auto found = platf::find_on_path("sonobus")) {
      return found;
    }
    return platf::find_on_path("SonoBus");
  }

  bool has_mic_role_support(const std::filesystem::path &executable) {
    platf::owned_fd in {::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!in) {
      return false;
    }
    std::string carry;
    std::string chunk(chunk_size, '\0');
    for (std::size_t round = 0; round < max_chunks; ++round) {
      ssize_t got;
      do {
        got = ::read(in.get(), chunk.data(), chunk.size());
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        return false;
      }
      carry.append(chunk.data(), static_cast<std::size_t>(got));
      if (carry.find(mic_role_marker) != std::string::npos) {
        return true;
      }
      // A marker split across two chunks still shows in the next search.
      if (carry.size() > mic_role_marker.size() - 1) {
        // The marker has 23 characters, so the last 22 bytes are kept, the most of it that one
        // chunk can end with. The carry thus never exceeds 22 + 65536 bytes.
        carry.erase(0, carry.size() - (mic_role_marker.size() - 1));
      }
    }
    return false;
  }

}  // namespace sonobus
