#include "browser/bridge_records.h"

#include "foundation/json_text.h"
#include "foundation/wire_bytes.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace browser {

  namespace {
    using namespace std::chrono_literals;

    constexpr auto send_deadline = 200ms;

    std::span<const std::uint8_t> text_bytes(const std::string &text) {
      return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
    }

    // The length of the record at the front of `pending`, once its 4 bytes are there.
    std::optional<std::size_t> buffered_length(const std::vector<std::uint8_t> &pending) {
      if (pending.size() < 4) {
        return std::nullopt;
      }
      // Read as a 32-bit value and compared before any arithmetic, so a length
      // near 2^32 cannot wrap into an acceptable one.
      const std::uint32_t length = byte_order::load_be32(pending.data());
      if (length == 0 || length > host_record_limit) {
        throw std::invalid_argument("Invalid browser record size");
      }
      return length;
    }

    bool holds_whole_record(const std::vector<std::uint8_t> &pending) {
      if (pending.size() < 4) {
        return false;
      }
      const std::uint64_t length = byte_order::load_be32(pending.data());
      return pending.size() >= length + 4;
    }

    // At most one read appended to `pending`; false when no data was ready.
    bool read_once(int socket, std::vector<std::uint8_t> &pending) {
      const std::size_t before = pending.size();
      pending.resize(before + read_chunk_size);
      const ssize_t count = ::recv(socket, pending.data() + before, read_chunk_size, MSG_DONTWAIT);
      const int error = errno;
      pending.resize(before + (count > 0 ? static_cast<std::size_t>(count) : 0));
      if (count > 0) {
        return true;
      }
      if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
        return false;
      }
      throw std::runtime_error("Browser bridge disconnected");
    }
  }  // namespace

  std::string compact_text(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }

  std::optional<std::vector<std::uint8_t>> read_record_body(int socket, std::vector<std::uint8_t> &pending) {
    // Everything that has arrived, up to the record's end: a caller polling
    // with a deadline must not be the one that makes a record late. The
    // length is checked after every read, so a bad one stops the reading.
    while (!holds_whole_record(pending) && read_once(socket, pending)) {
      buffered_length(pending);
    }
    const auto length = buffered_length(pending);
    if (!length || pending.size() < *length + 4) {
      return std::nullopt;
    }
    const auto body = pending.begin() + 4;
    const auto end = body + static_cast<std::ptrdiff_t>(*length);
    std::vector<std::uint8_t> taken(body, end);
    pending.erase(pending.begin(), end);
    return taken;
  }

  nlohmann::json parse_record_body(const std::vector<std::uint8_t> &body) {
    return nlohmann::json::parse(body.begin(), body.end());
  }

  std::optional<nlohmann::json> read_record(int socket, std::vector<std::uint8_t> &pending) {
    auto body = read_record_body(socket, pending);
    if (!body) {
      return std::nullopt;
    }
    return parse_record_body(*body);
  }

  void write_record(int socket, const nlohmann::json &value) {
    const std::string text = json_text(value);
    std::vector<std::uint8_t> record(4 + text.size());
    byte_order::store_be32(record.data(), static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), record.begin() + 4);
    send_all(socket, record);
  }

  void send_all(int socket, std::span<const std::uint8_t> bytes) {
    const auto deadline = std::chrono::steady_clock::now() + send_deadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      const int error = errno;
      const bool would_block = count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
      if (count < 0 && !would_block) {
        throw std::runtime_error("Browser bridge closed");
      }
      if (count > 0) {
        sent += static_cast<std::size_t>(count);
      }
      // Checked after every attempt, even one that finished the buffer: the
      // deadline bounds how long a stalled reader holds this thread.
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("Browser bridge backpressure timeout");
      }
      if (would_block) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  std::vector<std::uint8_t> make_media_record(std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint64_t time,
                                              std::span<const std::uint8_t> payload) {
    if (payload.size() > media_payload_limit) {
      throw std::invalid_argument("Frame too large");
    }
    std::vector<std::uint8_t> record(4 + media_header_size + payload.size());
    std::uint8_t *at = record.data();
    byte_order::store_be32(at, static_cast<std::uint32_t>(media_header_size + payload.size()));
    at[4] = 'Q';
    at[5] = 'L';
    at[6] = 1;  // version
    at[7] = kind;
    at[8] = flags;
    // at[9..11] reserved, zero
    byte_order::store_be32(at + 12, id);
    byte_order::store_be<8>(at + 16, time);
    byte_order::store_be32(at + 24, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), at + 28);
    return record;
  }

  void write_control_media(int socket, const nlohmann::json &value) {
    const std::string text = json_text(value);
    send_all(socket, make_media_record(media_kind::control, 0, 0, 0, text_bytes(text)));
  }

}  // namespace browser
