#pragma once
// A private, unprivileged libvirt daemon with only its built-in drivers, in a
// directory of its own, reached as "test+unix:///default?socket=...". Its
// test driver keeps state only while a connection is open. Stopped by its
// pid, never by name.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace test_support {

  class private_libvirtd {
  public:
    // Throws std::runtime_error when the daemon does not come up.
    private_libvirtd();
    ~private_libvirtd();
    private_libvirtd(const private_libvirtd &) = delete;
    private_libvirtd &operator=(const private_libvirtd &) = delete;

    std::string uri() const;
    // Stops the daemon and starts a fresh one on the same socket.
    void restart();
    std::string log() const;

  private:
    void start();
    void stop();

    std::filesystem::path directory_;
    pid_t pid_ = -1;
  };

}  // namespace test_support
