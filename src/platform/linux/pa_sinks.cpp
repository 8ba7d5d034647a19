// The virtual null sinks: finding, loading and unloading them, and the server's default sink.
#include "platform/linux/pa_request.h"
#include "platform/linux/pa_server.h"

#include "foundation/logging.h"

#include <pulse/channelmap.h>

#include <string_view>

namespace platf::pa {

  const std::array<pa_channel_position_t, speaker_count> speaker_positions {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
  };

  namespace {

    struct virtual_sink_row {
      std::string_view name;
      int channels;
      std::uint32_t server_t::*module;
      std::string_view creation_warning;
    };

    constexpr std::uint8_t surround_mapping[] {0, 1, 2, 3, 4, 5, 6, 7};

  }  // namespace

  std::string null_sink_arguments(const std::string &name, std::span<const std::uint8_t> mapping, int channels) {
    std::string map;
    for (int i = 0; i < channels; ++i) {
      if (i > 0) {
        map += ',';
      }
      map += pa_channel_position_to_string(speaker_positions[mapping[i]]);
    }
    std::string args = "rate=48000 sink_name=" + name + " format=float channels=" + std::to_string(channels) +
                       " channel_map=" + map + " sink_properties=device.description=" + name;
    BOOST_LOG(debug_log) << "null-sink args: " << args;
    return args;
  }

  int server_t::load_virtual_sink(const std::string &name, std::span<const std::uint8_t> mapping, int channels) {
    auto args = null_sink_arguments(name, mapping, channels);
    auto alarm = make_alarm();
    auto status = wait_for_request(loop_, *alarm, [&] {
      return pa_context_load_module(context_, "module-null-sink", args.c_str(), &index_completion, alarm.get());
    });
    return status.value_or(-1);
  }

  void server_t::unload_virtual_sink(std::uint32_t module) {
    if (module == PA_INVALID_INDEX) {
      return;
    }
    auto alarm = make_alarm();
    auto status = wait_for_request(loop_, *alarm, [&] {
      return pa_context_unload_module(context_, module, &success_completion, alarm.get());
    });
    if (status.value_or(-1) != 0) {
      BOOST_LOG(error_log) << "Couldn't unload null-sink with index " << logging::wrap_in_brackets(std::to_string(module))
                           << ": " << context_error();
    }
  }

  std::string server_t::get_default_sink_name() {
    std::string name;
    auto alarm = make_alarm();
    auto on_info = [&](const pa_server_info *info) {
      if (!info) {
        BOOST_LOG(error_log) << "Couldn't get pulseaudio server info: " << context_error_locked();
        alarm->ring(-1);
        return;
      }
      if (info->default_sink_name) {
        name = info->default_sink_name;
      }
      alarm->ring(0);
    };
    wait_for_request(loop_, *alarm, [&] {
      return pa_context_get_server_info(context_, &forward_server_info<decltype(on_info)>, &on_info);
    });
    return name;
  }

  std::optional<sink_record> server_t::sink_info() {
    const virtual_sink_names names;
    const virtual_sink_row rows[] {
      {names.stereo, 2, &server_t::stereo_module_, "Couldn't create virtual sink for stereo: "},
      {names.surround51, 6, &server_t::surround51_module_, "Couldn't create virtual sink for surround-51: "},
      {names.surround71, 8, &server_t::surround71_module_, "Couldn't create virtual sink for surround-71: "},
    };

    int found = 0;
    auto alarm = make_alarm();
    auto on_sink = [&](const pa_sink_info *info, int eol) {
      if (!info) {
        if (eol < 0) {
          BOOST_LOG(error_log) << "Couldn't get pulseaudio sink info: " << context_error_locked();
          alarm->ring(-1);
        }
        else {
          alarm->ring(0);
        }
        return;
      }
      for (const auto &row : rows) {
        if (info->name == row.name) {
          this->*row.module = info->owner_module;
          ++found;
        }
      }
    };
    auto status = wait_for_request(loop_, *alarm, [&] {
      return pa_context_get_sink_info_list(context_, &forward_sink_info<decltype(on_sink)>, &on_sink);
    });
    if (!status) {
      BOOST_LOG(error_log) << "Couldn't create card info operation: " << context_error();
      return std::nullopt;
    }
    if (*status != 0) {
      return std::nullopt;
    }

    sink_record record;
    record.host_sink = get_default_sink_name();

    for (const auto &row : rows) {
      if (this->*row.module != PA_INVALID_INDEX) {
        continue;
      }
      int module = load_virtual_sink(std::string(row.name), surround_mapping, row.channels);
      this->*row.module = static_cast<std::uint32_t>(module);
      if (module == -1) {
        BOOST_LOG(warning_log) << row.creation_warning << context_error();
      }
      else {
        ++found;
      }
    }

    if (record.host_sink.empty()) {
      BOOST_LOG(warning_log) << "Couldn't find an active default sink. Continuing with virtual audio only.";
    }
    if (found == 3) {
      record.virtual_sinks = names;
    }
    return record;
  }

}  // namespace platf::pa
