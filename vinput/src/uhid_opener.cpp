#include "vinput/uhid_opener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace uhid {
namespace {

  std::mutex opener_lock;

  Opener &current_opener() {
    static auto *opener = new Opener {};
    return *opener;
  }

}  // namespace

int open_dev_uhid() {
  return open("/dev/uhid", O_RDWR | O_CLOEXEC);
}

Opener socket_opener(std::string path) {
  return [path = std::move(path)]() -> int {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  };
}

void set_opener(Opener opener) {
  std::lock_guard guard {opener_lock};
  current_opener() = std::move(opener);
}

int open_device() {
  Opener opener;
  {
    std::lock_guard guard {opener_lock};
    opener = current_opener();
  }
  return opener ? opener() : open_dev_uhid();
}

}  // namespace uhid

namespace vinput {
namespace {

  std::mutex root_lock;

  std::string &current_root() {
    static auto *root = new std::string {default_uhid_sysfs_root};
    return *root;
  }

}  // namespace

void set_uhid_sysfs_root(std::string root) {
  std::lock_guard guard {root_lock};
  current_root() = root.empty() ? default_uhid_sysfs_root : std::move(root);
}

std::string uhid_sysfs_root() {
  std::lock_guard guard {root_lock};
  return current_root();
}

}  // namespace vinput
