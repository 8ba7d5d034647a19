/*
 * Takes the job's exclusive flock without waiting and gives it up by closing the descriptor that
 * state_lock owns.
 */
#include "certificates/certificate_state.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere {

  error lockCertificateState(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) {
        return system_error("", errno);
      }
    }
    return {};
  }

  state_lock::~state_lock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  state_lock &state_lock::operator=(state_lock &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) {
        ::close(fd_);
      }
      fd_ = other.fd_;
      // With -1 left behind, the moved-from object's destructor skips the close.
      other.fd_ = -1;
    }
    return *this;
  }

}  // namespace quillmere
