#pragma once
// A process mail hub with its "shutdown" event, a base port of this test
// process's own and, on request, a supervision channel whose supervisor side
// the test plays.

#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "foundation/host_supervision.h"
#include "foundation/process_objects.h"
#include "support/free_ports.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

// Each test process claims a base port of its own, so neither the singleton
// nor a listener meets another test's.
inline std::uint16_t test_base_port() {
  static const std::uint16_t base = test_support::free_base_port();
  return base;
}

class HostSupervision: public ::testing::Test {
protected:
  void SetUp() override {
    process_mail_hub = safe::make_mail_hub();
    shutdown_ = process_mail_hub->get_or_create_event<bool>("shutdown");
    config::host.port = test_base_port();
    config::host.address_family = "ipv4";
    config::raw_config_map.clear();
    ::unsetenv("QUILLMERE_SUPERVISOR_FD");
  }

  void TearDown() override {
    host_supervision::end_supervision();
    for (int fd : {own_end_, host_end_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A connected pair; the host side's number goes into the environment.
  void make_channel() {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    own_end_ = ends[0];
    host_end_ = ends[1];
    ::setenv("QUILLMERE_SUPERVISOR_FD", std::to_string(host_end_).c_str(), 1);
  }

  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds {5}) {
    pollfd input {own_end_, POLLIN, 0};
    if (::poll(&input, 1, static_cast<int>(timeout.count())) <= 0 || !(input.revents & POLLIN)) {
      return std::nullopt;
    }
    char buffer[65536];
    auto n = ::recv(own_end_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::optional {std::string(buffer, n)} : std::nullopt;
  }

  void send(const std::string &text) { ASSERT_EQ(::send(own_end_, text.data(), text.size(), 0), ssize_t(text.size())); }

  // begin() on this thread while the supervisor side answers the configuration.
  bool begin_answering(const std::string &answer) {
    std::thread supervisor {[&] {
      if (receive()) {
        send(answer);
      }
    }};
    bool begun = host_supervision::begin();
    supervisor.join();
    return begun;
  }

  bool begin_supervised() {
    make_channel();
    return begin_answering(R"({"command":"start","extra":1})");
  }

  safe::mail_event_t<bool> shutdown_;
  int own_end_ = -1;
  int host_end_ = -1;
};
