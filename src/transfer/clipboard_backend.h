#pragma once
// What the clipboard service hands accepted text to. The Linux back-end
// starts the desktop helper program once per paste and keeps the helper that
// answered last running, since it is what holds the clipboard.

#include "transfer/clipboard_envelope.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace clipboard {

  // An offer's result: the status in the low byte, the gesture in the next.
  constexpr std::uint32_t offer_result(receipt_status status, paste_gesture gesture = paste_gesture::ctrl_v) {
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(gesture) << 8;
  }

  constexpr receipt_status result_status(std::uint32_t result) {
    return static_cast<receipt_status>(result & 0xFF);
  }

  constexpr paste_gesture result_gesture(std::uint32_t result) {
    return static_cast<paste_gesture>(result >> 8 & 0xFF);
  }

  class backend {
  public:
    virtual ~backend() = default;
    // Puts the text on the desktop's clipboard. `cancelled` is asked while it
    // waits; once it answers true the offer ends as unavailable.
    virtual std::uint32_t offer_text(std::string_view text, const std::function<bool()> &cancelled) = 0;
    // Ends every helper still running.
    virtual void stop_all() {}
    // Lets go of helpers that ended or whose time is up; called while idle.
    virtual void reap() {}
  };

  // The platform's back-end, with no helper running yet.
  std::unique_ptr<backend> make_backend();

  // Whether this platform has a back-end: callers offer clipboard sessions only then.
  bool backend_supported();

}  // namespace clipboard
