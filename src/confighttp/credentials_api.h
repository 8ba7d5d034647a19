#pragma once
// The web login and the PIN of a waiting PIN pairing, set from the web UI.

#include "confighttp/web_exchange.h"

namespace confighttp {

  // POST "/api/password": the first login (no Basic credentials needed while
  // none exists), or a change of user name and password.
  void savePassword(response_ptr response, request_ptr request);

  // POST "/api/pin": hands "pin" and "name" to the waiting PIN pairing.
  void savePin(response_ptr response, request_ptr request);

}  // namespace confighttp
