/*
 * Puts media records back together from fragments that arrive as datagrams, in any order and with
 * repeats. accept() checks a datagram, files its bytes in the partial record for its kind and id,
 * then lets try_rebuild() fill holes in that fragment's group from parity. Both count filled slots
 * in received, and accept() publishes the record once that equals count. Finished partials stay in
 * the map, so late fragments do not start the same record again.
 */
#include "support/fragment_receiver.h"

#include "protocol/media_records.h"
#include "protocol/wire_bytes.h"

#include <algorithm>
#include <array>

namespace quillmere::fixtures {

  namespace {
    constexpr std::uint64_t safe_integer_limit = 1ull << 53;

    // Every fragment is full except perhaps the last: with size 2 * fragment_body_size + 5, index
    // 1 gives a full body and index 2 gives 5. The index must be below the record's count, or the
    // unsigned subtraction wraps.
    std::size_t fragment_length(std::uint32_t size, std::size_t index) {
      return std::min<std::size_t>(fragment_body_size, size - index * fragment_body_size);
    }

    // Gauss-Jordan in GF(2^8); false when the matrix is singular.
    bool invert(std::vector<std::vector<std::uint8_t>> &m, std::vector<std::vector<std::uint8_t>> &inverse) {
      const std::size_t n = m.size();
      inverse.assign(n, std::vector<std::uint8_t>(n, 0));
      for (std::size_t i = 0; i < n; ++i) {
        inverse[i][i] = 1;
      }
      for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        while (pivot < n && m[pivot][column] == 0) {
          ++pivot;
        }
        if (pivot == n) {
          return false;
        }
        std::swap(m[pivot], m[column]);
        std::swap(inverse[pivot], inverse[column]);
        // A nonzero x satisfies x^255 = 1 in this field, so x^254 is its inverse; scaling by it
        // turns the pivot into 1.
        auto scale = gfPow(m[column][column], 254);
        for (std::size_t k = 0; k < n; ++k) {
          m[column][k] = gfMul(m[column][k], scale);
          inverse[column][k] = gfMul(inverse[column][k], scale);
        }
        for (std::size_t row = 0; row < n; ++row) {
          if (row == column || m[row][column] == 0) {
            continue;
          }
          auto factor = m[row][column];
          for (std::size_t k = 0; k < n; ++k) {
            m[row][k] ^= gfMul(factor, m[column][k]);
            inverse[row][k] ^= gfMul(factor, inverse[column][k]);
          }
        }
      }
      return true;
    }
  }  // namespace

  bool fragment_receiver::accept(std::string_view datagram) {
    if (datagram.size() < fragment_header_size + 1 || datagram.size() > 1200) {
      return false;
    }
    if (datagram[0] != 'Q' || datagram[1] != 'L' || wire::byte_at(datagram, 2) != 1) {
      return false;
    }
    auto kind = wire::byte_at(datagram, 3);
    auto flags = wire::byte_at(datagram, 4);
    if (kind != media_video && kind != media_audio) {
      return false;
    }
    bool is_parity = (flags & parity_flag) != 0;
    // Bit 0 marks a key record and the bits from 2 up hold the parity ordinal, so ordinal 2
    // contributes 8. A data fragment may set nothing but the key bit.
    if (flags > 15 || (!is_parity && flags > 1) || (is_parity && (flags >> 2) >= parity_fragments)) {
      return false;
    }
    if (wire::byte_at(datagram, 5) != fragment_group) {
      return false;
    }
    auto index = wire::get16(datagram, 6);
    auto id = wire::get32(datagram, 8);
    auto time = wire::get64(datagram, 12);
    auto size = wire::get32(datagram, 20);
    auto count = wire::get16(datagram, 24);
    auto body = datagram.substr(fragment_header_size);
    // The time stays below 2^53, up to which a double holds every integer exactly. The count is
    // size over body size rounded up, so one byte more than a full body needs two fragments.
    if (time >= safe_integer_limit || size < 1 || size > media_payload_limit || wire::get16(datagram, 26) != fragment_body_size ||
        count != (size + fragment_body_size - 1) / fragment_body_size || index >= count) {
      return false;
    }
    auto expected = fragment_length(size, index);
    if (!is_parity && body.size() != expected) {
      return false;
    }
    // A parity fragment's index names the first fragment of its group. Its body may be short only
    // when that first fragment is short too, which means the group holds just the record's last
    // fragment.
    if (is_parity && (index % fragment_group != 0 || (body.size() != fragment_body_size && body.size() != expected))) {
      return false;
    }
    bool key = (flags & 1) != 0;
    auto &p = partials_[{kind, id}];
    // Checked datagrams have a count of at least 1, so 0 means the map has just made this entry.
    if (p.count == 0) {
      p.time = time;
      p.size = size;
      p.key = key;
      p.count = count;
      p.payload.assign(size, '\0');
      p.have.assign(count, false);
    }
    else if (p.time != time || p.size != size || p.key != key) {
      return false;
    }
    if (p.done) {
      return true;
    }
    auto start = static_cast<std::uint16_t>(index - index % fragment_group);
    if (is_parity) {
      auto ordinal = static_cast<unsigned>(flags >> 2);
      auto &stored = p.parity[start];
      // A repeated ordinal is not stored again, so order lists distinct ordinals and its size is
      // the number of usable equations.
      if (stored.by_ordinal.emplace(ordinal, std::string(body)).second) {
        stored.order.push_back(ordinal);
      }
    }
    else if (!p.have[index]) {
      std::copy(body.begin(), body.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(index * fragment_body_size));
      p.have[index] = true;
      ++p.received;
    }
    try_rebuild(p, start);
    if (p.received == p.count) {
      p.done = true;
      complete_.push_back(record {kind, id, p.time, p.key, p.payload});
      p.payload.clear();
      p.parity.clear();
    }
    return true;
  }

  // Treats each missing fragment as an unknown and each parity fragment as one equation, solved
  // separately for every byte position. Two holes need two parity fragments; with fewer it changes
  // nothing, and the next datagram of the group tries again.
  void fragment_receiver::try_rebuild(partial &p, std::uint16_t start) {
    const std::size_t end = std::min<std::size_t>(start + fragment_group, p.count);
    std::vector<std::size_t> missing;
    for (std::size_t index = start; index < end; ++index) {
      if (!p.have[index]) {
        missing.push_back(index);
      }
    }
    if (missing.empty()) {
      p.parity.erase(start);
      return;
    }
    auto found = p.parity.find(start);
    if (missing.size() > parity_fragments || found == p.parity.end() || found->second.order.size() < missing.size()) {
      return;
    }
    const auto &stored = found->second;
    std::vector<unsigned> rows(stored.order.begin(), stored.order.begin() + static_cast<std::ptrdiff_t>(missing.size()));
    std::vector<std::vector<std::uint8_t>> m(rows.size(), std::vector<std::uint8_t>(missing.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t j = 0; j < missing.size(); ++j) {
        m[r][j] = parityCoefficient(rows[r], static_cast<unsigned>(missing[j] - start));
      }
    }
    std::vector<std::vector<std::uint8_t>> inverse;
    if (!invert(m, inverse)) {
      return;
    }
    const std::size_t length = stored.by_ordinal.at(rows.front()).size();
    std::vector<std::string> rebuilt(missing.size(), std::string(length, '\0'));
    // A short last fragment counts as padded with zeros up to the parity's length.
    auto data_byte = [&](std::size_t index, std::size_t k) -> std::uint8_t {
      return k < fragment_length(p.size, index) ? static_cast<std::uint8_t>(p.payload[index * fragment_body_size + k]) : 0;
    };
    std::array<std::uint8_t, parity_fragments> v {};
    for (std::size_t k = 0; k < length; ++k) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto &parity = stored.by_ordinal.at(rows[r]);
        std::uint8_t value = k < parity.size() ? static_cast<std::uint8_t>(parity[k]) : 0;
        // XORs out what the fragments at hand contributed, leaving only the missing ones' share of
        // the parity byte.
        for (std::size_t index = start; index < end; ++index) {
          if (p.have[index]) {
            value ^= gfMul(parityCoefficient(rows[r], static_cast<unsigned>(index - start)), data_byte(index, k));
          }
        }
        v[r] = value;
      }
      for (std::size_t j = 0; j < missing.size(); ++j) {
        std::uint8_t value = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
          value ^= gfMul(inverse[j][r], v[r]);
        }
        rebuilt[j][k] = static_cast<char>(value);
      }
    }
    for (std::size_t j = 0; j < missing.size(); ++j) {
      auto index = missing[j];
      // Rebuilt bytes can include padding past the record's end; keeping only the fragment's real
      // length holds the copy inside payload.
      auto keep = std::min(length, fragment_length(p.size, index));
      std::copy_n(rebuilt[j].begin(), keep, p.payload.begin() + static_cast<std::ptrdiff_t>(index * fragment_body_size));
      p.have[index] = true;
      ++p.received;
      ++recovered_;
    }
    p.parity.erase(start);
  }

}  // namespace quillmere::fixtures
