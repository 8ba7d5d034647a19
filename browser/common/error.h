#pragma once
// Failures as values: a fixed message text, optionally wrapping the failure
// that caused it ("outer: inner"), with a few kinds callers test for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

  enum class error_kind {
    plain,
    end_of_input,  // the peer closed before the first byte of a piece
    unexpected_end,  // the peer closed inside a piece
    timed_out,
    canceled,
    not_found,  // a file that does not exist
    address_in_use,
    rate_limited,  // the certificate authority's rate-limit refusal
  };

  class error {
  public:
    error() = default;
    explicit error(std::string text, error_kind kind = error_kind::plain);

    // "prefix: cause", keeping the cause for is() and retry_after().
    static error wrap(std::string_view prefix, const error &cause);
    // Both texts joined by a line feed; either may be empty.
    static error join(const error &first, const error &second);

    explicit operator bool() const noexcept { return state_ != nullptr; }
    const std::string &text() const noexcept;
    // True when this error or one it wraps has the kind.
    bool is(error_kind kind) const noexcept;

    // A rate-limit refusal carries the authority's Retry-After text.
    error with_retry_after(std::string text) const;
    std::optional<std::string> retry_after() const;

  private:
    struct state {
      std::string text;
      error_kind kind = error_kind::plain;
      std::optional<std::string> retry_after;
      std::shared_ptr<const state> cause;
    };
    std::shared_ptr<const state> state_;
  };

  // A value or the error that kept it from being made.
  template <class T>
  class outcome {
  public:
    outcome(T value): value_(std::move(value)) {}  // NOLINT: a value converts
    outcome(error failure): failure_(std::move(failure)) {}  // NOLINT: so does a failure

    explicit operator bool() const noexcept { return !failure_; }
    const error &failure() const noexcept { return failure_; }
    T &value() { return *value_; }
    const T &value() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }

  private:
    std::optional<T> value_;
    error failure_;
  };

  // "what: text of the errno value", the text in lower case as the
  // gateway's messages are; what may be empty.
  error system_error(std::string_view what, int code);
  std::string errno_text(int code);

}  // namespace quillmere
