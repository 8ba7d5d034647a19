#pragma once
// The web UI's system controls: the host's log, a reset of the persisted
// display state, powering the machine off, and the voice companion's
// settings window and microphone test.

#include "confighttp/web_exchange.h"

namespace confighttp {

  void getLogs(response_ptr response, request_ptr request);
  void resetDisplayDevicePersistence(response_ptr response, request_ptr request);
  void shutdownSystem(response_ptr response, request_ptr request);
  void getSystemCapabilities(response_ptr response, request_ptr request);
  void openSonobusUi(response_ptr response, request_ptr request);
  void startTestMic(response_ptr response, request_ptr request);
  void stopTestMic(response_ptr response, request_ptr request);
  void getTestMic(response_ptr response, request_ptr request);

}  // namespace confighttp
