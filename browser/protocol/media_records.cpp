/*
 * Turns media records into the bytes that leave for the browser. A record is validated through
 * read_media_header first; it then either goes out whole behind its length, or is cut into
 * datagrams to which each group adds parity computed with the field arithmetic below. Nothing here
 * keeps state between calls, so a datagram has to carry all that is needed to place it.
 */
#include "protocol/media_records.h"

#include "protocol/wire_bytes.h"

#include <algorithm>

namespace quillmere {

  std::optional<media_header> read_media_header(std::string_view record) {
    // The size test must come first: the fixed offsets read after it lie inside the 24 bytes it
    // guarantees, and the wire helpers check no bounds.
    if (record.size() < media_header_size || record[0] != 'Q' || record[1] != 'L' || wire::byte_at(record, 2) != 1) {
      return std::nullopt;
    }
    media_header header;
    header.kind = wire::byte_at(record, 3);
    header.flags = wire::byte_at(record, 4);
    header.id = wire::get32(record, 8);
    header.time = wire::get64(record, 12);
    header.payload_length = wire::get32(record, 20);
    // Widening to 64 bits keeps a length near 2^32 from wrapping when the 24 is added. Trailing
    // bytes are refused as well as missing ones.
    if (header.kind < media_video || header.kind > media_control ||
        std::uint64_t {header.payload_length} + media_header_size != record.size()) {
      return std::nullopt;
    }
    return header;
  }

  std::string make_media_record(std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint64_t time, std::string_view payload) {
    // The zero fill also settles bytes 5 to 7, which no field of a record uses.
    std::string record(media_header_size, '\0');
    record[0] = 'Q';
    record[1] = 'L';
    record[2] = 1;
    record[3] = static_cast<char>(kind);
    record[4] = static_cast<char>(flags);
    wire::put32(record, 8, id);
    wire::put64(record, 12, time);
    wire::put32(record, 20, static_cast<std::uint32_t>(payload.size()));
    record.append(payload);
    return record;
  }

  error writeMediaRecord(byte_writer &writer, std::string_view record) {
    if (!read_media_header(record)) {
      return error("invalid host media record");
    }
    if (record.size() > media_record_limit) {
      return error("media record too large");
    }
    // The size limit checked above keeps this cast lossless. A bare 24-byte header gives the
    // prefix 00 00 00 18.
    auto length = wire::be32(static_cast<std::uint32_t>(record.size()));
    if (auto failure = write_all(writer, reinterpret_cast<const std::uint8_t *>(length.data()), length.size())) {
      return failure;
    }
    return write_all(writer, reinterpret_cast<const std::uint8_t *>(record.data()), record.size());
  }

  // Shift-and-add multiplication: each set bit of b adds (XOR) the matching doubling of a. When a
  // doubling overflows the byte, the lost ninth bit is folded back with the low byte of the
  // polynomial. gfMul(0x80, 2) doubles 0x80 to 0, folds in 0x1d and returns 0x1d.
  std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t result = 0;
    while (b != 0) {
      if (b & 1) {
        result ^= a;
      }
      bool carry = (a & 0x80) != 0;
      a = static_cast<std::uint8_t>(a << 1);
      if (carry) {
        a ^= 0x1d;
      }
      b >>= 1;
    }
    return result;
  }

  // Square-and-multiply, so 254 takes eight rounds instead of 253 multiplications. Power 0 gives 1
  // for every a.
  std::uint8_t gfPow(std::uint8_t a, std::uint64_t power) {
    std::uint8_t result = 1;
    while (power > 0) {
      if (power & 1) {
        result = gfMul(result, a);
      }
      a = gfMul(a, a);
      power >>= 1;
    }
    return result;
  }

  std::uint8_t parityCoefficient(unsigned ordinal, unsigned column) {
    if (ordinal == 0) {
      return 1;
    }
    // An ordinary sum (9 to 17), not a field addition.
    return gfPow(static_cast<std::uint8_t>(column + ordinal + 8), 254);
  }

  namespace {
    // Keeps the record's first 24 bytes, so kind, id, time and the full payload length travel in
    // each datagram, then overwrites flags and bytes 5 to 7. Count and body size follow at 24 and
    // 26; the last four bytes stay zero.
    std::string fragment_header(std::string_view record, std::uint8_t flags, std::uint16_t index, std::uint16_t count) {
      std::string header(record.substr(0, fragment_header_size - 8));
      header.resize(fragment_header_size, '\0');
      header[4] = static_cast<char>(flags);
      header[5] = static_cast<char>(fragment_group);
      wire::put16(header, 6, index);
      wire::put16(header, 24, count);
      wire::put16(header, 26, static_cast<std::uint16_t>(fragment_body_size));
      return header;
    }
  }  // namespace

  error fragments(std::string_view record, const datagram_sender &send) {
    auto header = read_media_header(record);
    if (!header) {
      return error("invalid host media record");
    }
    if (header->kind == media_control) {
      return error("control is not a datagram");
    }
    if (header->payload_length == 0) {
      return error("empty media");
    }
    if (record.size() > media_record_limit) {
      return error("media record too large");
    }
    auto payload = record.substr(media_header_size);
    const std::size_t size = payload.size();
    // Rounds up: 8000 payload bytes make 9 fragments, the last one 320 bytes long. The largest
    // payload makes 4370, so index and count fit 16 bits.
    const std::size_t count = (size + fragment_body_size - 1) / fragment_body_size;
    auto slice = [&](std::size_t index) {
      auto from = index * fragment_body_size;
      return payload.substr(from, std::min(fragment_body_size, size - from));
    };
    for (std::size_t start = 0; start < count; start += fragment_group) {
      const std::size_t end = std::min(count, start + fragment_group);
      for (std::size_t index = start; index < end; ++index) {
        auto datagram = fragment_header(record, header->flags, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(count));
        datagram.append(slice(index));
        // The view points into a local string, so a sender that queues the datagram has to copy
        // it.
        if (auto failure = send(datagram)) {
          return failure;
        }
      }
      // Only a record's last fragment can be short, so the first of a group is its longest.
      // Shorter ones count as padded with zeros.
      const std::size_t parity_length = slice(start).size();
      for (unsigned ordinal = 0; ordinal < parity_fragments; ++ordinal) {
        // The ordinal sits above the parity bit: 0, 1 and 2 add 2, 6 and 10 to the record's flags.
        auto flags = static_cast<std::uint8_t>(header->flags | parity_flag | ordinal << 2);
        auto datagram = fragment_header(record, flags, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count));
        datagram.resize(fragment_header_size + parity_length, '\0');
        auto *parity = reinterpret_cast<std::uint8_t *>(datagram.data() + fragment_header_size);
        for (std::size_t index = start; index < end; ++index) {
          auto coefficient = parityCoefficient(ordinal, static_cast<unsigned>(index - start));
          auto data = slice(index);
          for (std::size_t k = 0; k < data.size(); ++k) {
            parity[k] ^= gfMul(coefficient, static_cast<std::uint8_t>(data[k]));
          }
        }
        if (auto failure = send(datagram)) {
          return failure;
        }
      }
    }
    return {};
  }

}  // namespace quillmere
