#pragma once
// One clipboard session: the keys a stream's client seals its requests with
// and the host its receipts, the session's state as its owner sees it, and
// the replay guard. Owned by the stream that opened it; the clipboard
// service only holds it weakly.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace clipboard {

  inline constexpr std::size_t session_id_size = 16;
  inline constexpr std::size_t session_secret_size = 16;
  inline constexpr std::size_t key_size = 32;

  // The key-derivation labels; the web client derives its keys with the same
  // texts, so they never change.
  inline constexpr std::string_view request_label = "Veltrane clipboard request key v1";
  inline constexpr std::string_view receipt_label = "Veltrane clipboard receipt key v1";

  // Bytes that are overwritten before their memory is given back: keys and
  // opened clipboard text.
  class wiped_bytes {
  public:
    wiped_bytes() = default;
    explicit wiped_bytes(std::size_t size): bytes_(size, '\0') {}
    wiped_bytes(wiped_bytes &&other) noexcept;
    wiped_bytes &operator=(wiped_bytes &&other) noexcept;
    wiped_bytes(const wiped_bytes &) = delete;
    wiped_bytes &operator=(const wiped_bytes &) = delete;
    ~wiped_bytes() { wipe(); }

    void wipe() noexcept;
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    char *data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    // Not a string: a short string keeps its bytes inline, and a move would
    // leave a copy behind that nobody wipes.
    std::vector<char> bytes_;
  };

  enum class session_state : std::int32_t {
    opened = 0,  // made, its stream not yet live
    active = 1,  // requests are served
    closed = 2,
  };

  class session {
  public:
    // Throws std::runtime_error "Invalid clipboard session ID" for an id that
    // is not 16 bytes, "Clipboard key derivation failed" for a secret that is
    // not 16 bytes or a failed HMAC.
    session(std::string_view secret, std::string_view id);
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    const std::string &id() const { return id_; }
    const unsigned char *request_key() const { return reinterpret_cast<const unsigned char *>(request_key_.view().data()); }
    const unsigned char *response_key() const { return reinterpret_cast<const unsigned char *>(response_key_.view().data()); }

    session_state current_state() const { return static_cast<session_state>(state.load()); }
    // Opened to active, once; false when the session was not opened.
    bool activate();
    void close() { state.store(static_cast<std::int32_t>(session_state::closed)); }

    std::atomic<std::int32_t> state {static_cast<std::int32_t>(session_state::opened)};
    // The highest sequence accepted; only the service's worker advances it.
    std::atomic<std::uint64_t> last_sequence {0};

  private:
    std::string id_;
    wiped_bytes request_key_;
    wiped_bytes response_key_;
  };

  // Compares in constant time for equal lengths.
  bool same_bytes(std::string_view a, std::string_view b);

}  // namespace clipboard
