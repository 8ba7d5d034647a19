#pragma once
// Mail hub: threads that share only the hub meet on the same event or queue
// by asking for it by id. The hub remembers its posts weakly, so an event or
// queue lives exactly as long as some thread holds it.

#include "foundation/event.h"
#include "foundation/queue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace safe {

  class mail_raw_t;
  using mail_t = std::shared_ptr<mail_raw_t>;

  // An event or queue registered in a hub. It keeps its hub alive, and its
  // destruction drops its registration.
  template <class E>
  class post_t: public E {
  public:
    template <class... Args>
    post_t(mail_t hub, Args &&...args): E(std::forward<Args>(args)...), hub_(std::move(hub)) {}
    ~post_t();

  private:
    // Declared after the E base so it is released before the event or queue.
    mail_t hub_;
  };

  template <class T>
  using mail_event_t = std::shared_ptr<post_t<event_t<T>>>;
  template <class T>
  using mail_queue_t = std::shared_ptr<post_t<queue_t<T>>>;

  class mail_raw_t: public std::enable_shared_from_this<mail_raw_t> {
  public:
    mail_raw_t() = default;
    mail_raw_t(const mail_raw_t &) = delete;
    mail_raw_t &operator=(const mail_raw_t &) = delete;

    template <class T>
    mail_event_t<T> get_or_create_event(const std::string &id) {
      return get_or_create<event_t<T>>(id);
    }

    // The capacity counts only when this call creates the queue.
    template <class T>
    mail_queue_t<T> get_or_create_queue(const std::string &id, std::int32_t max_elements = 32) {
      return get_or_create<queue_t<T>>(id, max_elements);
    }

    // Registrations held, live or not yet dropped.
    std::size_t registration_count() {
      std::lock_guard lock {mutex_};
      return registry_.size();
    }

  private:
    template <class E>
    friend class post_t;

    template <class E, class... Args>
    std::shared_ptr<post_t<E>> get_or_create(const std::string &id, Args... args) {
      std::lock_guard lock {mutex_};
      auto found = registry_.find(id);
      if (found != registry_.end()) {
        if (auto alive = found->second.lock()) {
          // Every id is always used with one kind and value type.
          return std::static_pointer_cast<post_t<E>>(alive);
        }
      }
      // Throws bad_weak_ptr when the hub is not owned by a shared pointer.
      auto post = std::make_shared<post_t<E>>(shared_from_this(), args...);
      registry_.insert_or_assign(id, post);
      return post;
    }

    // Called from a post's destructor: by then the post's own registration
    // has expired, so dropping the first expired one removes at most one.
    void drop_expired_registration() {
      std::lock_guard lock {mutex_};
      for (auto it = registry_.begin(); it != registry_.end(); ++it) {
        if (it->second.expired()) {
          registry_.erase(it);
          return;
        }
      }
    }

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<void>> registry_;
  };

  template <class E>
  post_t<E>::~post_t() {
    hub_->drop_expired_registration();
  }

  inline mail_t make_mail_hub() {
    return std::make_shared<mail_raw_t>();
  }

}  // namespace safe
