#pragma once
// The supervisor's end of a host supervision channel: a connected AF_UNIX
// SOCK_SEQPACKET pair, one end kept here, the other handed to the host.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

  class supervisor_double {
  public:
    supervisor_double();
    ~supervisor_double();
    supervisor_double(const supervisor_double &) = delete;
    supervisor_double &operator=(const supervisor_double &) = delete;

    // The descriptor the host inherits (its number goes into QUILLMERE_SUPERVISOR_FD).
    int host_end() const { return host_end_; }
    // Closes this process's copy of the host's end, once the host has it.
    void release_host_end();

    // One datagram as sent, or nothing within the timeout.
    std::optional<std::string> receive_text(std::chrono::milliseconds timeout);
    std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout);
    // The next datagram whose "event" is not "heartbeat".
    std::optional<nlohmann::json> receive_event(std::chrono::milliseconds timeout);

    bool send_text(const std::string &text);
    bool send(const nlohmann::json &message) { return send_text(message.dump()); }

    // Hangs up: the host sees the channel lost.
    void close();

  private:
    int own_end_ = -1;
    int host_end_ = -1;
  };

}  // namespace test_support
