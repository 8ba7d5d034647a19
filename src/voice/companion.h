#pragma once
// The voice companion: the outside SonoBus program run beside a client's
// streams in a private group that only that client can join, with the
// remote voice reaching host applications as a microphone and never the
// speakers or the stream. What the rest of the host calls.

#include <string>

namespace sonobus {

  // Called when the first stream session becomes active. True when the
  // session instance was started now or already runs (for any client). The
  // group is the client certificate's (PEM): the one its stream was launched
  // with, or, when empty, that of the first paired device with the unique id.
  bool start_session(const std::string &client_unique_id, const std::string &client_certificate = {});

  // Called when the last stream session ends: ends the session instance
  // (and a settings window opened beside it), removes the microphone link
  // and gives the default source back.
  void stop_companion();

  // Shows the companion's own window: the running session instance, a
  // settings window already open, or a new settings window.
  bool open_settings_ui();

}  // namespace sonobus
