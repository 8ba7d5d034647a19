// The private-directory rule of the automatic HTTPS state.
#include "automatic_https/automatic_https.h"

#include <unistd.h>

namespace quillmere {

  error checkPrivateAutomaticDirectory(unsigned mode, unsigned owner) {
    if ((mode & 077) != 0) {
      return error("automatic HTTPS state directory must have mode 0700");
    }
    if (owner != ::geteuid()) {
      return error("automatic HTTPS state directory must belong to the Host account");
    }
    return {};
  }

}  // namespace quillmere
