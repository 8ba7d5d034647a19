#include "common/context.h"

#include <thread>
#include <vector>

namespace quillmere {

  // One thread ends every context whose deadline has passed.
  class deadline_service {
  public:
    static deadline_service &instance() {
      static auto *service = new deadline_service();  // lives until exit: contexts may end during static destruction
      return *service;
    }

    void add(context::clock::time_point when, const std::shared_ptr<context> &ctx) {
      std::lock_guard lock(mutex_);
      pending_.emplace(when, ctx);
      changed_.notify_one();
    }

  private:
    deadline_service() {
      std::thread([this] { run(); }).detach();
    }

    void run() {
      std::unique_lock lock(mutex_);
      while (true) {
        if (pending_.empty()) {
          changed_.wait(lock);
          continue;
        }
        auto first = pending_.begin();
        if (context::clock::now() < first->first) {
          changed_.wait_until(lock, first->first);
          continue;
        }
        auto target = first->second.lock();
        pending_.erase(first);
        if (target) {
          lock.unlock();
          target->end(error("context deadline exceeded", error_kind::timed_out));
          target.reset();
          lock.lock();
        }
      }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<context::clock::time_point, std::weak_ptr<context>> pending_;
  };

  std::shared_ptr<context> context::background() {
    static auto root = std::shared_ptr<context>(new context());
    return root;
  }

  void context::link(const std::shared_ptr<context> &child, const std::shared_ptr<context> &parent) {
    if (!parent) {
      return;
    }
    {
      std::lock_guard lock(parent->mutex_);
      child->deadline_ = parent->deadline_;
    }
    std::weak_ptr<context> weak = child;
    child->parent_ = parent;
    child->parent_link_ = parent->on_done([weak, parent_weak = std::weak_ptr<context>(parent)] {
      auto alive = weak.lock();
      auto from = parent_weak.lock();
      if (alive) {
        alive->end(from ? from->err() : error("context canceled", error_kind::canceled));
      }
    });
  }

  std::shared_ptr<context> context::with_cancel(const std::shared_ptr<context> &parent) {
    auto child = std::shared_ptr<context>(new context());
    link(child, parent);
    return child;
  }

  std::shared_ptr<context> context::with_timeout(const std::shared_ptr<context> &parent, clock::duration limit) {
    auto child = std::shared_ptr<context>(new context());
    link(child, parent);
    auto when = clock::now() + limit;
    {
      std::lock_guard lock(child->mutex_);
      if (!child->deadline_ || when < *child->deadline_) {
        child->deadline_ = when;
      }
      when = *child->deadline_;
    }
    deadline_service::instance().add(when, child);
    return child;
  }

  context::~context() {
    if (auto parent = parent_.lock()) {
      parent->withdraw(parent_link_);
    }
  }

  void context::end(error reason) {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mutex_);
      if (done_) {
        return;
      }
      done_ = true;
      reason_ = std::move(reason);
      to_run.swap(actions_);
    }
    ended_.notify_all();
    for (auto &[id, action] : to_run) {
      action();
    }
  }

  void context::cancel() {
    end(error("context canceled", error_kind::canceled));
  }

  bool context::done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  error context::err() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

  std::optional<context::clock::time_point> context::deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

  bool context::wait_for(clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return done_; });
  }

  void context::wait() const {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }

  std::uint64_t context::on_done(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        auto id = next_id_++;
        actions_.emplace(id, std::move(action));
        return id;
      }
    }
    action();
    return 0;
  }

  void context::withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    actions_.erase(id);
  }

  on_done_guard::on_done_guard(context_ptr ctx, std::function<void()> action):
      ctx_(std::move(ctx)), id_(ctx_->on_done(std::move(action))) {}

  on_done_guard::~on_done_guard() {
    release();
  }

  void on_done_guard::release() {
    if (ctx_) {
      ctx_->withdraw(id_);
      ctx_.reset();
    }
  }

}  // namespace quillmere
