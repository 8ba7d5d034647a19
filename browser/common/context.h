#pragma once
// Cancellation shared by the tasks of one operation: a context ends when it
// is cancelled, when its deadline passes or when its parent ends, and every
// wait tied to it returns then.

#include "common/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere {

  class context: public std::enable_shared_from_this<context> {
  public:
    using clock = std::chrono::steady_clock;

    // Never ends.
    static std::shared_ptr<context> background();
    static std::shared_ptr<context> with_cancel(const std::shared_ptr<context> &parent);
    // Ends at the earlier of the parent's deadline and now + limit.
    static std::shared_ptr<context> with_timeout(const std::shared_ptr<context> &parent, clock::duration limit);

    context(const context &) = delete;
    context &operator=(const context &) = delete;
    ~context();

    void cancel();
    bool done() const;
    // "context canceled" or "context deadline exceeded"; none while running.
    error err() const;
    std::optional<clock::time_point> deadline() const;

    // True when the context ended within the time.
    bool wait_for(clock::duration limit) const;
    void wait() const;

    // Runs once when the context ends, on the thread that ends it, or at once
    // when it has ended already. The id withdraws it.
    std::uint64_t on_done(std::function<void()> action);
    void withdraw(std::uint64_t id);

  private:
    context() = default;
    void end(error reason);
    static void link(const std::shared_ptr<context> &child, const std::shared_ptr<context> &parent);

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    error reason_;
    bool done_ = false;
    std::optional<clock::time_point> deadline_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> actions_;
    std::weak_ptr<context> parent_;
    std::uint64_t parent_link_ = 0;

    friend class deadline_service;
  };

  using context_ptr = std::shared_ptr<context>;

  // Withdraws an on_done action when the scope ends.
  class on_done_guard {
  public:
    on_done_guard(context_ptr ctx, std::function<void()> action);
    ~on_done_guard();
    on_done_guard(const on_done_guard &) = delete;
    on_done_guard &operator=(const on_done_guard &) = delete;
    void release();

  private:
    context_ptr ctx_;
    std::uint64_t id_;
  };

}  // namespace quillmere
