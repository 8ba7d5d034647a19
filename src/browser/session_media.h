#pragma once
// Frame bytes as the browser stream sends them: a key frame gets the
// encoder's parameter-set replacements, each in place of the first
// occurrence of its original bytes.

#include "video/packet.h"

#include <cstdint>
#include <vector>

namespace browser {

  // Nothing happens for empty or absent original bytes.
  void replace_first_occurrence(std::vector<std::uint8_t> &frame, const std::vector<std::uint8_t> &original,
                                const std::vector<std::uint8_t> &replacement);

  // A copy of the packet's bytes with every replacement applied in order.
  std::vector<std::uint8_t> replaced_parameter_sets(video::packet_raw_t &packet);

}  // namespace browser
