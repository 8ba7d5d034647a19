#pragma once
// The configuration page's API: the configuration file's entries with a few
// facts of the running host, and saving a posted object into the file.
// Saved settings take effect at the next start.

#include "confighttp/web_exchange.h"

namespace confighttp {

  void getConfig(response_ptr response, request_ptr request);
  void saveConfig(response_ptr response, request_ptr request);

}  // namespace confighttp
