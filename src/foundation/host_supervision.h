#pragma once
// The host under an outside supervisor: one AF_UNIX SOCK_SEQPACKET channel
// inherited through QUILLMERE_SUPERVISOR_FD carries JSON datagrams (port
// layout, start command, listener events, heartbeats, readiness, intents).
// Unsupervised, nothing is sent but the local state (readiness, listener
// bits, failure flag) is kept all the same. In both modes a host singleton,
// named after the base port, keeps a second host off the same ports.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace host_supervision {

  // Core listener bits.
  namespace listener_bit {
    inline constexpr int pairing_https = 1;  // base port - 5
    inline constexpr int pairing_http = 2;  // base port
    inline constexpr int web_ui_https = 4;  // base port + 1
    inline constexpr int rtsp = 8;  // base port + 21
    inline constexpr int all = 15;
  }  // namespace listener_bit

  // Largest datagram either side sends.
  inline constexpr std::size_t max_message_size = 16384;

  // Validates the port layout, adopts and announces the channel, waits for
  // the start command, takes the singleton and starts the watchdog. False:
  // start-up must stop (logged; every descriptor is closed again).
  bool begin();
  void end_supervision();
  // The base port as written and the address family leave room for the four
  // core listeners (logged fatal when not). `begin` checks it first; the host
  // asks before anything uses a port, so that a port it could not take is
  // named as the mistake, not the default port's singleton held elsewhere.
  bool port_configuration_valid();
  // True (logged as `begin` would) when another host holds the singleton of
  // the configured base port. Asked before the log file is opened, so that a
  // refused host leaves the running host's log alone; the singleton itself
  // is taken by `begin`.
  bool singleton_held_elsewhere();

  bool is_supervised();
  bool is_application_ready();
  // Route guards and the early core listeners are always on.
  bool supervision_guard_enabled();
  // The channel is lost (supervised), or the process "shutdown" event is raised.
  bool shutdown_requested();

  // Compact JSON, members sorted; false when not delivered within the deadline.
  bool send_supervisor_message(const nlohmann::json &message, int deadline_ms);
  // 1: an object was received; 0: nothing now; -1: channel unusable or no JSON object.
  int receive_supervisor_message(nlohmann::json &message);

  void report_application_ready(bool ready);
  // "stop" (exit status 90) or "restart" (91); the first intent wins.
  void report_intent(std::string_view action);
  void report_listener_failed(int port, std::string_view error);
  // Sets the bit of a core listener port when it listens.
  void mark_listener_listening(int port);

  // Waits up to 10 s for the four core listeners; after that the failure is
  // logged and marked and "shutdown" raised.
  bool wait_for_core_listeners();
  bool core_ready();

  // The intent status, else the fallback when nonzero, else 1 after a listener failure, else 0.
  int supervision_exit_code(int fallback);

  // Marks the channel lost; the watchdog then stops the host.
  void mark_channel_lost();

}  // namespace host_supervision
