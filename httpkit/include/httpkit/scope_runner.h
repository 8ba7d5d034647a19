#pragma once
// Lets a server's destructor wait until no completion handler is running and
// makes every later completion a no-op. Entering costs one compare-and-swap.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace httpkit {

  class ScopeRunner {
  public:
    class handler_scope_guard {
    public:
      explicit handler_scope_guard(std::atomic<std::int64_t> &count) noexcept: count_(&count) {}
      handler_scope_guard(handler_scope_guard &&other) noexcept: count_(other.count_) { other.count_ = nullptr; }
      handler_scope_guard(const handler_scope_guard &) = delete;
      handler_scope_guard &operator=(const handler_scope_guard &) = delete;
      handler_scope_guard &operator=(handler_scope_guard &&) = delete;
      ~handler_scope_guard() {
        if (count_) {
          count_->fetch_sub(1);
        }
      }

    private:
      std::atomic<std::int64_t> *count_;
    };

    // Nothing when the scope is closed.
    std::optional<handler_scope_guard> enter_handler_scope() noexcept {
      auto seen = count.load();
      while (seen >= 0) {
        if (count.compare_exchange_weak(seen, seen + 1)) {
          return std::optional<handler_scope_guard>(std::in_place, count);
        }
        pause();
      }
      return std::nullopt;
    }

    // Waits for the handlers inside, then closes the scope for good.
    void stop() noexcept {
      while (true) {
        std::int64_t expected = 0;
        if (count.compare_exchange_weak(expected, -1) || expected < 0) {
          return;
        }
        pause();
      }
    }

    // Number of handlers inside; -1 once closed.
    std::atomic<std::int64_t> count {0};

  private:
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
  };

  // A completion that runs only inside the scope, and not at all once the
  // scope is closed. It accepts exactly the arguments the wrapped one does,
  // so the networking library still sees which signature it has.
  template <class Completion>
  class scoped_completion {
  public:
    scoped_completion(std::shared_ptr<ScopeRunner> scope, Completion completion):
        scope_(std::move(scope)), completion_(std::move(completion)) {}

    template <class... Arguments>
    auto operator()(Arguments &&...arguments) -> decltype(std::declval<Completion &>()(std::forward<Arguments>(arguments)...), void()) {
      if (auto guard = scope_->enter_handler_scope()) {
        completion_(std::forward<Arguments>(arguments)...);
      }
    }

  private:
    std::shared_ptr<ScopeRunner> scope_;
    Completion completion_;
  };

  template <class Completion>
  scoped_completion<Completion> within_scope(std::shared_ptr<ScopeRunner> scope, Completion completion) {
    return {std::move(scope), std::move(completion)};
  }

}  // namespace httpkit
