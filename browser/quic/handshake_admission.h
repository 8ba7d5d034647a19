#pragma once
// Which new QUIC connections the server takes on. Each handshake costs a TLS
// session and the server's first flight before the client has shown that it
// even receives packets at the address it sends from, and a single socket
// can send thousands of Initials a second. So: past a threshold of
// handshakes in progress, a new client first proves its address with a
// Retry round trip (which costs the server nothing to remember), and past
// hard caps, in total and per address, new Initials are dropped until
// handshakes complete or time out.

#include "common/address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace quillmere {

  // Below this many handshakes in progress, clients are served at once.
  inline constexpr std::size_t handshakes_before_retry = 16;
  // Handshakes in progress from one address (an IPv6 address's /64).
  inline constexpr std::size_t handshakes_per_address_limit = 32;
  // Handshakes in progress from everyone.
  inline constexpr std::size_t handshakes_in_progress_limit = 512;

  // Unproven addresses may be forged. Taken together they stay below one
  // address's share, so forged Initials can never lock the real owner of an
  // address out: its Retry round trip still finds room.
  static_assert(handshakes_before_retry < handshakes_per_address_limit);
  static_assert(handshakes_per_address_limit <= handshakes_in_progress_limit);

  class handshake_admission {
  public:
    enum class verdict { admit, retry, drop };

    // A handshake in progress, counted until it completes or its connection
    // goes away. The admission must outlive it.
    class slot {
    public:
      slot() = default;
      slot(slot &&other) noexcept;
      slot &operator=(slot &&other) noexcept;
      ~slot();
      void release();
      explicit operator bool() const { return owner_ != nullptr; }

    private:
      friend class handshake_admission;
      using key = std::pair<bool, std::array<std::uint8_t, 16>>;
      slot(handshake_admission &owner, key share): owner_(&owner), share_(share) {}
      handshake_admission *owner_ = nullptr;
      key share_ {};
    };

    // What becomes of a new Initial from this address; proven when it
    // carried a valid Retry token.
    verdict consider(const ip_address &from, bool proven) const;
    slot take(const ip_address &from);

    std::size_t in_progress() const { return total_; }
    std::size_t in_progress_from(const ip_address &from) const;

  private:
    static slot::key share_of(const ip_address &from);
    void give_back(const slot::key &share);

    std::map<slot::key, std::size_t> per_share_;
    std::size_t total_ = 0;
  };

}  // namespace quillmere
