/*
 * Makes a chosen source the default for a session and later puts the previous one back, all
 * through pactl. switch_default_source records the old and new names once pactl has accepted the
 * change; restore_default_source uses up that record and acts if the new name is still the
 * default. Both work on CompanionState under its mutex, which stays held through the retries and
 * each pactl run.
 */
#include "voice/default_source.h"

#include "voice/command_runner.h"
#include "voice/companion_state.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <cerrno>
#include <ctime>
#include <sstream>

namespace sonobus {

  namespace {

    constexpr const char *streamed_monitor = "sink-veltrane-stereo.monitor";

    // nanosleep writes the time not yet slept back into `left`, so after a signal the loop sleeps
    // the rest and does not start over.
    void sleep_half_a_second() {
      timespec left {0, 500'000'000};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    // The first that applies wins: the connected microphone, the configured source, the fixed
    // monitor if pactl lists it, the output device's monitor, and last the output device name as
    // configured. The result is empty when that last one is unset too, and the caller then skips
    // the switch.
    std::string switch_target(const CompanionState &state) {
      if (state.routing_active && !state.virtual_source.empty()) {
        return state.virtual_source;
      }
      if (!config::voice.sonobus_default_source.empty()) {
        return config::voice.sonobus_default_source;
      }
      if (auto streamed = find_source(streamed_monitor)) {
        return *streamed;
      }
      if (auto monitor = monitor_source_name()) {
        return *monitor;
      }
      return config::voice.sonobus_output_device;
    }

  }  // namespace

  std::optional<std::string> find_source(const std::string &name) {
    const auto listing = run_command_output("pactl", {"list", "short", "sources"});
    if (!listing) {
      return std::nullopt;
    }
    std::istringstream lines {*listing};
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words {line};
      std::string index;
      std::string source;
      // A line such as "3 mic.monitor ..." gives index "3" and source "mic.monitor". The whole
      // name must match, and lines with fewer than two words are passed over.
      if (words >> index >> source && source == name) {
        return name;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> monitor_source_name() {
    const auto &device = config::voice.sonobus_output_device;
    if (device.empty()) {
      return std::nullopt;
    }
    constexpr std::string_view suffix = ".monitor";
    // A name that already ends in the suffix is returned without asking pactl. The size test comes
    // first because the subtraction would wrap around for a name shorter than the suffix.
    if (device.size() >= suffix.size() && device.compare(device.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return device;
    }
    return find_source(device + std::string {suffix});
  }

  std::optional<std::string> default_device_name() {
    return run_command_output("pactl", {"get-default-source"});
  }

  void CompanionState::switch_default_source() {
    if (!config::voice.sonobus_set_default_source) {
      return;
    }
    const auto target = switch_target(*this);
    if (target.empty()) {
      BOOST_LOG(debug_log) << "Sonobus: default source not configured; skipping auto-switch.";
      return;
    }
    // Without the old name there would be nothing to give back at the stop, so an unreadable
    // default prevents the switch.
    const auto current = default_device_name();
    if (!current) {
      BOOST_LOG(warning_log) << "Sonobus: unable to read current default source; skipping auto-switch.";
      return;
    }
    // Nothing is recorded here, so the stop leaves a default that was already right alone.
    if (*current == target) {
      return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (run_command_status("pactl", {"set-default-source", target})) {
        BOOST_LOG(info_log) << "Sonobus: switched default source to '" << target << "' (was '" << *current << "').";
        replaced_default_source = *current;
        switched_default_source = target;
        return;
      }
      // Follows each failed try, the last included, so three failures add 1.5 s to the time pactl
      // takes.
      sleep_half_a_second();
    }
    BOOST_LOG(warning_log) << "Sonobus: failed to switch default source to '" << target << "'.";
  }

  void CompanionState::restore_default_source() {
    // Empty means that no switch is waiting to be undone, so a repeated call does nothing.
    if (switched_default_source.empty()) {
      return;
    }
    // The record is taken before pactl is asked, so a restore that fails below is not tried again
    // by a later call. The clear() calls are needed because a moved-from string has unspecified
    // contents.
    const std::string previous = std::move(replaced_default_source);
    const std::string switched = std::move(switched_default_source);
    replaced_default_source.clear();
    switched_default_source.clear();

    // Somebody who chose another default since then keeps their choice.
    const auto current = default_device_name();
    if (!current) {
      BOOST_LOG(warning_log) << "Sonobus: unable to read current default source; leaving it as it is.";
      return;
    }
    if (*current != switched || previous.empty()) {
      BOOST_LOG(info_log) << "Sonobus: default source changed to '" << *current << "' meanwhile; leaving it.";
      return;
    }
    if (run_command_status("pactl", {"set-default-source", previous})) {
      BOOST_LOG(info_log) << "Sonobus: restored default source to '" << previous << "'.";
    }
    else {
      BOOST_LOG(warning_log) << "Sonobus: failed to restore default source to '" << previous << "'.";
    }
  }

}  // namespace sonobus
