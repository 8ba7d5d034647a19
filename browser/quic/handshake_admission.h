#pragma once
// Which new QUIC connections the server takes on. Each handshake costs a TLS
// session and the server's first flight before the client has shown that it
// even receives packets at the address it sends from, and a single socket
// can send thousands of Initials a second. So: past a threshold of
// handshakes in progress, a new client first proves its address with a
// Retry round trip (which costs the server nothing to remember), and past
// hard caps, in total and per address, new Initials are dropped until
// handshakes complete or time out. A completed handshake leaves a
// connection that costs memory for as long as the client keeps it, so
// established connections have their own caps, per address and in total:
// past them a new client is refused at its first Initial.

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

  // Established connections from one address (an IPv6 address's /64): a
  // browser holds two (its page and its stream) and a few more while old
  // ones idle out; a household behind one address holds some of those.
  inline constexpr std::size_t connections_per_address_limit = 16;
  // Established connections from everyone.
  inline constexpr std::size_t connections_limit = 256;

  // Unproven addresses may be forged. Taken together they stay below one
  // address's share, so forged Initials can never lock the real owner of an
  // address out: its Retry round trip still finds room.
  static_assert(handshakes_before_retry < handshakes_per_address_limit);
  static_assert(handshakes_per_address_limit <= handshakes_in_progress_limit);
  static_assert(connections_per_address_limit <= connections_limit);

  class handshake_admission {
    using key = std::pair<bool, std::array<std::uint8_t, 16>>;
    struct counts;

  public:
    // refuse: a stateless CONNECTION_CLOSE, the address or everyone holds
    // as many established connections as they may.
    enum class verdict { admit, retry, drop, refuse };

    // A handshake in progress or an established connection, counted until
    // it is released or goes away. The admission must outlive it.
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
      slot(counts &owner, key share): owner_(&owner), share_(share) {}
      counts *owner_ = nullptr;
      key share_ {};
    };

    // What becomes of a new Initial from this address; proven when it
    // carried a valid address token.
    verdict consider(const ip_address &from, bool proven) const;
    // A handshake in progress.
    slot take(const ip_address &from);
    // An established connection; an empty slot when the address or everyone
    // already holds as many as they may (handshakes completed side by side).
    slot take_established(const ip_address &from);

    std::size_t in_progress() const { return handshakes_.total; }
    std::size_t in_progress_from(const ip_address &from) const;
    std::size_t established() const { return established_.total; }
    std::size_t established_from(const ip_address &from) const;

  private:
    struct counts {
      std::map<key, std::size_t> per_share;
      std::size_t total = 0;

      slot take(const key &share);
      std::size_t of(const key &share) const;
      void give_back(const key &share);
    };

    static key share_of(const ip_address &from);

    counts handshakes_;
    counts established_;
  };

}  // namespace quillmere
