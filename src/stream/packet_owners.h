#pragma once
// Packets on the process queues name the session that produced them by an
// opaque tag. A tag is never reused, and it resolves only while its owner is
// registered: a packet that outlives its session is dropped instead of
// reaching freed memory, and a new session can never inherit it. A sender
// holds a lease while it works on an owner; withdrawing the owner waits until
// every lease is gone, so the owner outlives each packet being sent.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace stream {

  template <class T>
  class packet_owners {
  public:
    class lease {
    public:
      lease() = default;
      lease(const lease &) = delete;
      lease &operator=(const lease &) = delete;
      lease(lease &&other) noexcept:
          registry_(std::exchange(other.registry_, nullptr)), tag_(other.tag_), owner_(std::exchange(other.owner_, nullptr)) {}
      ~lease() { reset(); }

      void reset() {
        if (auto *registry = std::exchange(registry_, nullptr)) {
          registry->release(tag_);
        }
        owner_ = nullptr;
      }

      explicit operator bool() const { return owner_ != nullptr; }
      T &operator*() const { return *owner_; }
      T *operator->() const { return owner_; }

    private:
      friend class packet_owners;
      lease(packet_owners *registry, std::uintptr_t tag, T *owner): registry_(registry), tag_(tag), owner_(owner) {}

      packet_owners *registry_ = nullptr;
      std::uintptr_t tag_ = 0;
      T *owner_ = nullptr;
    };

    // The tag for the owner's packets; never null.
    void *add(T &owner) {
      std::lock_guard lock {mutex_};
      const auto tag = next_tag_++;
      entries_.emplace(tag, entry {&owner, 0});
      return reinterpret_cast<void *>(tag);
    }

    // After this returns, no sender works on the owner and none will again.
    void withdraw(void *tag) {
      std::unique_lock lock {mutex_};
      auto found = entries_.find(reinterpret_cast<std::uintptr_t>(tag));
      if (found == entries_.end()) {
        return;
      }
      found->second.withdrawn = true;
      changed_.wait(lock, [&] { return found->second.leases == 0; });
      entries_.erase(found);
    }

    // Empty when the tag's owner is gone or going.
    lease take(void *tag) {
      std::lock_guard lock {mutex_};
      const auto key = reinterpret_cast<std::uintptr_t>(tag);
      auto found = entries_.find(key);
      if (found == entries_.end() || found->second.withdrawn) {
        return {};
      }
      ++found->second.leases;
      return {this, key, found->second.owner};
    }

  private:
    struct entry {
      T *owner;
      int leases;
      bool withdrawn = false;
    };

    void release(std::uintptr_t tag) {
      std::lock_guard lock {mutex_};
      auto found = entries_.find(tag);
      if (found != entries_.end() && --found->second.leases == 0) {
        changed_.notify_all();
      }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::uintptr_t, entry> entries_;
    std::uintptr_t next_tag_ = 1;
  };

}  // namespace stream
