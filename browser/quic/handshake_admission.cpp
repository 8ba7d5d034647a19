/*
 * Counts handshakes and established connections per address share and in total, and judges new
 * Initials by those counts. A count rises when a slot is taken and falls when that slot is
 * released, overwritten or destroyed. Judging reserves nothing: a caller that goes ahead has to
 * take a slot and keep it.
 */
#include "quic/handshake_admission.h"

#include <algorithm>

namespace quillmere {

  handshake_admission::slot::slot(slot &&other) noexcept:
      owner_(std::exchange(other.owner_, nullptr)), share_(other.share_) {}

  handshake_admission::slot &handshake_admission::slot::operator=(slot &&other) noexcept {
    if (this != &other) {
      // The place held so far goes back first; overwriting owner_ would leave it counted for good.
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      share_ = other.share_;
    }
    return *this;
  }

  handshake_admission::slot::~slot() {
    release();
  }

  void handshake_admission::slot::release() {
    if (auto *owner = std::exchange(owner_, nullptr)) {
      owner->give_back(share_);
    }
  }

  handshake_admission::key handshake_admission::share_of(const ip_address &from) {
    // One IPv6 host usually owns a whole /64: counting its addresses one by
    // one would give it billions of shares.
    auto address = from.unmapped();
    // An IPv4-mapped IPv6 address counts as its IPv4 address. The flag in the key keeps the two
    // families apart even where their bytes agree.
    auto bytes = address.bytes();
    if (!address.is_v4()) {
      std::fill(bytes.begin() + 8, bytes.end(), 0);
    }
    return {address.is_v4(), bytes};
  }

  // The order sets the answer when several limits are reached. With 16 handshakes in progress an
  // unproven client gets retry and a proven one admit; at 32 from its own share both are dropped.
  handshake_admission::verdict handshake_admission::consider(const ip_address &from, bool proven) const {
    if (established_.total >= connections_limit || established_from(from) >= connections_per_address_limit) {
      return verdict::refuse;
    }
    if (handshakes_.total >= handshakes_in_progress_limit || in_progress_from(from) >= handshakes_per_address_limit) {
      return verdict::drop;
    }
    if (!proven && handshakes_.total >= handshakes_before_retry) {
      return verdict::retry;
    }
    return verdict::admit;
  }

  handshake_admission::slot handshake_admission::take(const ip_address &from) {
    return handshakes_.take(share_of(from));
  }

  handshake_admission::slot handshake_admission::take_established(const ip_address &from) {
    auto share = share_of(from);
    // Checked again here because consider ran at the Initial, and other handshakes may have
    // completed since.
    if (established_.total >= connections_limit || established_.of(share) >= connections_per_address_limit) {
      return {};
    }
    return established_.take(share);
  }

  std::size_t handshake_admission::in_progress_from(const ip_address &from) const {
    return handshakes_.of(share_of(from));
  }

  std::size_t handshake_admission::established_from(const ip_address &from) const {
    return established_.of(share_of(from));
  }

  handshake_admission::slot handshake_admission::counts::take(const key &share) {
    ++per_share[share];
    ++total;
    return slot(*this, share);
  }

  std::size_t handshake_admission::counts::of(const key &share) const {
    auto found = per_share.find(share);
    return found == per_share.end() ? 0 : found->second;
  }

  void handshake_admission::counts::give_back(const key &share) {
    auto found = per_share.find(share);
    if (found == per_share.end()) {
      return;
    }
    --total;
    // Empty shares are erased, so the map grows with the addresses now holding places, not with
    // all that ever came.
    if (--found->second == 0) {
      per_share.erase(found);
    }
  }

}  // namespace quillmere
