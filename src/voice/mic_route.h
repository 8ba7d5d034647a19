#pragma once
// The isolated microphone route on the sound server: the companion plays
// into the null sink "qlm-sonobus-out", a loopback copies its monitor into
// the null sink "qlm-veltrane-mic", and host applications record from
// "qlm-veltrane-mic.monitor". The voice therefore reaches neither the
// speakers nor the streamed audio. The null sinks stay loaded for good; only
// the loopback comes and goes with a session. Every decision rests on a
// fresh snapshot, never on what the route believes it did.

#include "voice/audio_backend.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sonobus::audio {

  inline constexpr const char *mic_sink_name = "qlm-veltrane-mic";
  inline constexpr const char *mic_source_name = "qlm-veltrane-mic.monitor";
  inline constexpr const char *companion_sink_name = "qlm-sonobus-out";
  inline constexpr const char *companion_monitor_name = "qlm-sonobus-out.monitor";

  bool argument_equals(const ModuleInfo &module, const std::string &key, const std::string &value);
  // The sink is listed and owned by a null sink module made with that sink_name.
  bool is_reserved_null_sink(const ServerSnapshot &snapshot, const std::string &name);
  bool is_route_loopback(const ModuleInfo &module);
  // No loopback other than the route's feeds the microphone sink.
  bool no_foreign_loopback(const ServerSnapshot &snapshot);
  bool has_route_endpoints(const ServerSnapshot &snapshot);

  class MicRoute {
  public:
    // True when the route stands and was verified (or already stood).
    bool connect(Backend &backend);
    // True when no loopback of this route is left.
    bool disconnect(Backend &backend);

    const std::string &last_error() const { return last_error_; }
    const std::optional<std::int32_t> &loopback_module() const { return loopback_module_; }

  private:
    bool fail(const char *message);

    std::string server_identity_;  // the server the route was last built on
    std::optional<std::int32_t> loopback_module_;  // the loopback this object made
    std::string last_error_;
  };

}  // namespace sonobus::audio
