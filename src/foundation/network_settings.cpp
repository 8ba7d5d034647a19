#include "foundation/network_settings.h"

namespace net::settings {

  values_t &values() {
    static values_t current;
    return current;
  }

}  // namespace net::settings
