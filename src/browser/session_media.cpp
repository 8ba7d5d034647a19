/*
 * Swaps parameter sets inside a copy of an encoded frame, so the packet itself keeps its bytes.
 */
#include "browser/session_media.h"

#include <algorithm>

namespace browser {

  void replace_first_occurrence(std::vector<std::uint8_t> &frame, const std::vector<std::uint8_t> &original,
                                const std::vector<std::uint8_t> &replacement) {
    if (original.empty()) {
      return;
    }
    const auto found = std::search(frame.begin(), frame.end(), original.begin(), original.end());
    if (found == frame.end()) {
      return;
    }
    // The position is kept as a number because erasing invalidates the iterator; the replacement
    // may be longer or shorter than what it displaces.
    const auto at = found - frame.begin();
    frame.erase(found, found + static_cast<std::ptrdiff_t>(original.size()));
    frame.insert(frame.begin() + at, replacement.begin(), replacement.end());
  }

  std::vector<std::uint8_t> replaced_parameter_sets(video::packet_raw_t &packet) {
    std::vector<std::uint8_t> frame(packet.data(), packet.data() + packet.data_size());
    // The list may be absent, and each search sees the results of the ones before it.
    if (packet.replacements) {
      for (const auto &entry : *packet.replacements) {
        replace_first_occurrence(frame, entry.original, entry.replacement);
      }
    }
    for (const auto &entry : packet.owned_replacements) {
      replace_first_occurrence(frame, entry.original, entry.replacement);
    }
    return frame;
  }

}  // namespace browser
