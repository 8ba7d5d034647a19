#pragma once
// The PulseAudio sound-server control: one asynchronous connection to the default
// server, the three virtual null sinks, and the default-sink switch.

#include "platform/audio.h"
#include "platform/linux/pa_loop.h"
#include "foundation/event.h"

#include <pulse/context.h>
#include <pulse/channelmap.h>
#include <pulse/def.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace platf::pa {

  enum connection_status : int {
    ready = 0,
    terminated = 1,
    failed = 2,
  };

  // Speaker index -> PulseAudio channel position.
  extern const std::array<pa_channel_position_t, speaker_count> speaker_positions;

  // "rate=48000 sink_name=NAME format=float channels=N channel_map=... sink_properties=device.description=NAME"
  std::string null_sink_arguments(const std::string &name, std::span<const std::uint8_t> mapping, int channels);

  class server_t: public audio_control_t {
  public:
    // Connected control, or null when the server could not be reached.
    static std::unique_ptr<server_t> init();
    ~server_t() override;

    int set_default_sink(const std::string &sink) override;
    std::unique_ptr<mic_t> open_microphone(std::span<const std::uint8_t> mapping, int channels,
                                           std::uint32_t sample_rate, std::uint32_t frame_size) override;
    bool is_sink_available(const std::string &sink) override;
    std::optional<sink_record> sink_info() override;

    // Empty when the server names no default sink or the request failed.
    std::string get_default_sink_name();
    // Empty when the sink is unknown.
    std::string get_monitor_name(const std::string &sink);

    // Module index of the new null sink, or -1.
    int load_virtual_sink(const std::string &name, std::span<const std::uint8_t> mapping, int channels);
    void unload_virtual_sink(std::uint32_t module);

  private:
    server_t() = default;
    static void state_handler(pa_context *context, void *self);
    // Context's last error; call only where the loop lock is held (completions).
    std::string context_error_locked();
    std::string context_error();
    std::string last_default_sink();

    loop_t loop_;
    pa_context *context_ = nullptr;
    std::mutex sink_mutex_;
    std::string last_default_sink_;
    std::uint32_t stereo_module_ = PA_INVALID_INDEX;
    std::uint32_t surround51_module_ = PA_INVALID_INDEX;
    std::uint32_t surround71_module_ = PA_INVALID_INDEX;
    safe::event_t<int> state_event_;
    bool terminal_status_taken_ = false;
  };

}  // namespace platf::pa
