#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace quillmere {

  error::error(std::string text, error_kind kind):
      state_(std::make_shared<const state>(state {std::move(text), kind, std::nullopt, nullptr})) {}

  error error::wrap(std::string_view prefix, const error &cause) {
    error wrapped;
    auto fresh = std::make_shared<state>();
    fresh->text = std::string(prefix) + ": " + cause.text();
    fresh->cause = cause.state_;
    wrapped.state_ = std::move(fresh);
    return wrapped;
  }

  error error::join(const error &first, const error &second) {
    if (!first) {
      return second;
    }
    if (!second) {
      return first;
    }
    error joined;
    auto fresh = std::make_shared<state>(*first.state_);
    fresh->text = first.text() + "\n" + second.text();
    joined.state_ = std::move(fresh);
    return joined;
  }

  const std::string &error::text() const noexcept {
    static const std::string none;
    return state_ ? state_->text : none;
  }

  bool error::is(error_kind kind) const noexcept {
    for (auto at = state_; at; at = at->cause) {
      if (at->kind == kind) {
        return true;
      }
    }
    return false;
  }

  error error::with_retry_after(std::string text) const {
    error marked;
    auto fresh = std::make_shared<state>(state_ ? *state_ : state {});
    fresh->kind = error_kind::rate_limited;
    fresh->retry_after = std::move(text);
    marked.state_ = std::move(fresh);
    return marked;
  }

  std::optional<std::string> error::retry_after() const {
    for (auto at = state_; at; at = at->cause) {
      if (at->kind == error_kind::rate_limited) {
        return at->retry_after;
      }
    }
    return std::nullopt;
  }

  error system_error(std::string_view what, int code) {
    auto kind = error_kind::plain;
    if (code == ENOENT) {
      kind = error_kind::not_found;
    }
    else if (code == EADDRINUSE) {
      kind = error_kind::address_in_use;
    }
    else if (code == ETIMEDOUT || code == EAGAIN) {
      kind = error_kind::timed_out;
    }
    std::string text(what);
    if (!text.empty()) {
      text += ": ";
    }
    text += errno_text(code);
    return error(std::move(text), kind);
  }

  std::string errno_text(int code) {
    std::string text = std::strerror(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
  }

}  // namespace quillmere
