/*
 * Recycles capture images through a fixed row of slots ordered by how recently each was handed
 * out. hand_out reuses or allocates an image and moves it to the front; trim records how many are
 * in use and frees idle ones from the back.
 */
#include "image_pool.h"

#include <algorithm>

namespace video {

  namespace {
    // A count of 1 is the slot's own reference; a copy held elsewhere raises it to 2 or more.
    bool idle(const std::shared_ptr<platf::img_t> &img) {
      return img && img.use_count() == 1;
    }
  }  // namespace

  image_pool_t::image_pool_t(): slots_(slot_count) {}

  void image_pool_t::move_to_front(std::size_t index) {
    // The other images keep their order: index 2 of A B C D gives C A B D.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(index),
                slots_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  }

  std::shared_ptr<platf::img_t> image_pool_t::hand_out(const allocate_fn &allocate) {
    auto free_slot = std::find_if(slots_.begin(), slots_.end(), idle);
    if (free_slot == slots_.end()) {
      free_slot = std::find(slots_.begin(), slots_.end(), nullptr);
      if (free_slot == slots_.end()) {
        return nullptr;
      }
      *free_slot = allocate();
      // A failed allocation leaves the slot null, so a later call can try it again.
      if (!*free_slot) {
        return nullptr;
      }
    }
    move_to_front(static_cast<std::size_t>(free_slot - slots_.begin()));
    return slots_.front();
  }

  void image_pool_t::trim(clock::time_point now) {
    std::size_t filled_count = 0;
    std::size_t in_use = 0;
    for (auto &img : slots_) {
      if (img) {
        ++filled_count;
        in_use += img.use_count() > 1 ? 1 : 0;
      }
    }

    if (in_use_seen_.size() < in_use + 1) {
      in_use_seen_.resize(in_use + 1);
    }
    in_use_seen_[in_use] = now;

    std::size_t keep = in_use;
    // Searches from the highest count down to in_use, which was stamped just above and so ends the
    // search at the latest. With 5 in use at second 1 and 2 since, keep stays 5 until second 4.
    for (std::size_t i = in_use_seen_.size(); i-- > in_use;) {
      if (in_use_seen_[i] && now - *in_use_seen_[i] < trim_window) {
        keep = i;
        break;
      }
    }

    if (filled_count <= keep) {
      return;
    }
    std::size_t to_free = filled_count - keep;
    for (auto slot = slots_.rbegin(); slot != slots_.rend() && to_free > 0; ++slot) {
      if (idle(*slot)) {
        slot->reset();
        --to_free;
      }
    }
    in_use_seen_.resize(keep + 1);
  }

  void image_pool_t::clear() {
    for (auto &img : slots_) {
      img.reset();
    }
  }

  std::size_t image_pool_t::filled() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](auto &img) {
      return img != nullptr;
    }));
  }

}  // namespace video
