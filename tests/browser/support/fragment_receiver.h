#pragma once
// A receiver of audio fragments that follows the browser's rules: the
// acceptance checks on every datagram, records matched by kind and id, and
// the rebuild of up to three lost fragments of a group from its parity.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::fixtures {

  class fragment_receiver {
  public:
    struct record {
      std::uint8_t kind = 0;
      std::uint32_t id = 0;
      std::uint64_t time = 0;
      bool key = false;
      std::string payload;
    };

    // False when the datagram fails a check and is ignored.
    bool accept(std::string_view datagram);

    // Records whose every fragment arrived or was rebuilt, in completion order.
    const std::vector<record> &complete() const { return complete_; }
    std::uint64_t recovered() const { return recovered_; }

  private:
    struct group_parity {
      std::map<unsigned, std::string> by_ordinal;  // the first one received per ordinal
      std::vector<unsigned> order;  // ordinals in arrival order
    };
    struct partial {
      std::uint64_t time = 0;
      std::uint32_t size = 0;
      bool key = false;
      std::uint16_t count = 0;
      std::string payload;
      std::vector<bool> have;
      std::size_t received = 0;
      std::map<std::uint16_t, group_parity> parity;  // by group start
      bool done = false;
    };

    void try_rebuild(partial &p, std::uint16_t start);

    std::map<std::pair<std::uint8_t, std::uint32_t>, partial> partials_;
    std::vector<record> complete_;
    std::uint64_t recovered_ = 0;
  };

}  // namespace quillmere::fixtures
