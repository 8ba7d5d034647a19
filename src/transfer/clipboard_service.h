#pragma once
// The host's one clipboard service: the table of clipboard sessions (held
// weakly; their streams own them), the table of routes that pass a guest's
// envelopes on, and one worker thread that opens one request at a time,
// hands its text to the back-end and seals the receipt. Both entry points
// (the pairing server's "/api/clipboard/v1" and the browser bridge) submit
// here and turn the reply into their own answer.

#include "transfer/clipboard_backend.h"
#include "transfer/clipboard_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace clipboard {

  // HTTP status and body; called exactly once per submit, on the caller's
  // thread for a refusal and on the worker for a processed request.
  using reply_function = std::function<void(int status, std::string body)>;

  // A guest's answer to a forwarded envelope: HTTP status and body.
  using forward_function = std::function<std::pair<int, std::string>(const std::string &envelope)>;

  struct route {
    std::int32_t owner = 0;      // stream session number of the launch that added it
    std::function<bool()> alive;  // true while the guest session exists
    forward_function forward;
  };

  inline constexpr std::size_t table_limit = 64;        // sessions, and routes
  inline constexpr std::size_t forwarded_body_limit = 256;

  class service {
  public:
    // Starts the worker. Without a back-end every text is answered unsupported.
    explicit service(std::unique_ptr<backend> platform_backend);
    // Runs the stop procedure unless it ran.
    ~service();
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // 400 at once for an envelope out of bounds or without "QCB1"; 503 once
    // stopping; 403 without an active session or a live route; 409 while
    // another request is queued or in progress; otherwise queued, answered
    // 200 with the receipt or 403/503 by the worker.
    void submit(std::string envelope, reply_function reply);

    // What submit would answer, for the reasons that the envelope's first
    // `head_size` bytes decide (magic and session id), of an envelope that
    // begins with `head`: 400, 503 or 403 as above; 0 when it would queue it
    // (or answer 409, which depends on the moment). Lets a server refuse a
    // stranger before it reads the rest.
    static constexpr std::size_t head_size = 20;
    int head_refusal(std::string_view head) const;

    // Empty for an id that is not 16 bytes, that is a route, or that a live
    // session has, when 64 sessions live, or once stopping. Throws what the
    // session's construction throws.
    std::shared_ptr<session> open_session(std::string_view secret, std::string_view id);

    // Replaces the owner's routes. False for an id that is not 16 bytes,
    // that is a session's (even one not yet purged) or a route's, when 64
    // routes exist, when `alive` is already false, or once stopping.
    bool add_route(std::string_view id, std::int32_t owner, std::function<bool()> alive, forward_function forward);

    // Closes every session, lets the worker finish (a paste in progress is
    // cancelled), then ends the back-end's helpers. Runs once.
    void stop();

  private:
    struct impl;
    std::shared_ptr<impl> impl_;
  };

  // The running service, empty when none runs.
  std::shared_ptr<service> current_service();
  // Starts the service when none runs and returns the running one. Throws
  // when the back-end or the worker cannot be made; the slot stays empty then.
  std::shared_ptr<service> start_service();
  // Empties the slot, then stops the service it held.
  void stop_service();

}  // namespace clipboard
