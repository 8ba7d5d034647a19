#include "quic/handshake_admission.h"

#include <algorithm>

namespace quillmere {

  handshake_admission::slot::slot(slot &&other) noexcept:
      owner_(std::exchange(other.owner_, nullptr)), share_(other.share_) {}

  handshake_admission::slot &handshake_admission::slot::operator=(slot &&other) noexcept {
    if (this != &other) {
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

  handshake_admission::slot::key handshake_admission::share_of(const ip_address &from) {
    // One IPv6 host usually owns a whole /64: counting its addresses one by
    // one would give it billions of shares.
    auto address = from.unmapped();
    auto bytes = address.bytes();
    if (!address.is_v4()) {
      std::fill(bytes.begin() + 8, bytes.end(), 0);
    }
    return {address.is_v4(), bytes};
  }

  handshake_admission::verdict handshake_admission::consider(const ip_address &from, bool proven) const {
    if (total_ >= handshakes_in_progress_limit || in_progress_from(from) >= handshakes_per_address_limit) {
      return verdict::drop;
    }
    if (!proven && total_ >= handshakes_before_retry) {
      return verdict::retry;
    }
    return verdict::admit;
  }

  handshake_admission::slot handshake_admission::take(const ip_address &from) {
    auto share = share_of(from);
    ++per_share_[share];
    ++total_;
    return slot(*this, share);
  }

  std::size_t handshake_admission::in_progress_from(const ip_address &from) const {
    auto found = per_share_.find(share_of(from));
    return found == per_share_.end() ? 0 : found->second;
  }

  void handshake_admission::give_back(const slot::key &share) {
    auto found = per_share_.find(share);
    if (found == per_share_.end()) {
      return;
    }
    --total_;
    if (--found->second == 0) {
      per_share_.erase(found);
    }
  }

}  // namespace quillmere
