// The GPU-start preflight: the host's own refusals first, then the outside
// helper, whose answer is believed only when it names exactly the VM and
// GPU that were asked about.

#include "vm/gpu_preflight.h"

#include "foundation/config.h"
#include "foundation/process_runner.h"
#include "stream/rtsp_stream.h"
#include "video/encoder_probe.h"
#include "vm/virsh_probe.h"
#include "vm/vm_manager.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <regex>

namespace vm {

  namespace {

    using json = nlohmann::json;

    // preflight_gpu_start holds the encoder probe lock while the helper runs, so a longer limit
    // also keeps host capture out for longer.
    constexpr std::int64_t helper_timeout_ms = 8000;

    // `code` has to be one of the table's entries; another one gives the default result, without a
    // text of its own. The comparison goes through string_view because comparing the pointers
    // would compare addresses.
    GpuPreflightResult host_refusal(const char *code) {
      struct text {
        const char *code;
        const char *message;
        const char *next_action;
      };
      static constexpr text texts[] = {
        {"host_capture_busy", "Host capture initialization or launch is in progress.",
         "Wait for the capture operation to finish before preparing the VM."},
        {"vm_not_found", "The selected VM is unavailable.", "Refresh the VM list."},
        {"gpu_recovery_required", "The GPU requires host recovery.",
         "Shut down the host, confirm power-off, wait six minutes, then start Gaming/Bare Metal mode."},
        {"host_stream_active", "A host stream is active; GPU preparation would interrupt it.",
         "Stop the host stream before preparing the VM."},
        {"gpu_unavailable", "No physical GPU is available to the host.",
         "Start Gaming/Bare Metal mode using the existing power controls, then retry."},
        {"vm_identity_changed", "VM/GPU selection changed during preflight.", "Refresh the VM list and retry."},
      };
      for (const auto &entry : texts) {
        if (std::string_view {entry.code} == code) {
          return GpuPreflightResult::failure(entry.code, entry.message, entry.next_action);
        }
      }
      return {};
    }

    // A member of the wanted type, the fallback when absent; nothing when it
    // is present with another type.
    template <class T>
    std::optional<T> member(const json &object, const char *name, std::optional<T> fallback) {
      // Passing nullopt as fallback makes a member required, since absent and wrongly typed then
      // look the same to the caller. A JSON null counts as present with the wrong type.
      auto found = object.find(name);
      if (found == object.end()) {
        return fallback;
      }
      if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) {
          return std::nullopt;
        }
      }
      else {
        if (!found->is_string()) {
          return std::nullopt;
        }
      }
      return found->get<T>();
    }

    // A boolean counts as 0 or 1, a fraction is cut toward zero.
    bool protocol_is_one(const json &value) {
      // So 1, true and 1.9 pass, while 2, false and 0.9 do not.
      if (value.is_boolean()) {
        return value.get<bool>();
      }
      if (value.is_number_integer()) {
        return value.is_number_unsigned() ? value.get<std::uint64_t>() == 1 : value.get<std::int64_t>() == 1;
      }
      return value.is_number_float() && std::trunc(value.get<double>()) == 1.0;
    }

    // The extra search refuses upper-case digits, which the case-sensitive comparisons and the
    // lower-case instance pattern further down would not match.
    bool well_formed_uuid(const std::string &text) {
      return is_uuid_text(text) &&
             text.find_first_not_of("0123456789abcdef-") == std::string::npos;
    }

  }  // namespace

  // Anything malformed or not matching the question ends in the same default refusal, so the
  // caller cannot mistake a partly read answer for permission.
  GpuPreflightResult parse_gpu_preflight_answer(const std::string &output, const std::string &domain_name,
                                                const std::string &expected_uuid, const std::string &gpu_address,
                                                const std::string &audio_address) {
    const GpuPreflightResult unavailable;
    // The false turns exceptions off; broken JSON comes back as a discarded value instead.
    auto answer = json::parse(output, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return unavailable;
    }
    auto protocol = answer.find("protocol");
    if (protocol == answer.end() || !(protocol->is_number() || protocol->is_boolean())) {
      return unavailable;
    }
    if (!protocol_is_one(*protocol)) {
      return unavailable;
    }
    // The first four members are required, the other four may be absent. One member of the wrong
    // type makes the whole answer unusable, even one with a fallback.
    auto status = member<bool>(answer, "status", std::nullopt);
    auto code = member<std::string>(answer, "code", std::nullopt);
    auto message = member<std::string>(answer, "message", std::nullopt);
    auto next_action = member<std::string>(answer, "next_action", std::nullopt);
    auto vm_uuid = member<std::string>(answer, "vm_uuid", std::string {});
    auto unit_instance = member<std::string>(answer, "unit_instance", std::string {});
    auto already_assigned = member<bool>(answer, "already_assigned", false);
    auto requires_vm_restart = member<bool>(answer, "requires_vm_restart", false);
    if (!status || !code || !message || !next_action || !vm_uuid || !unit_instance || !already_assigned ||
        !requires_vm_restart) {
      return unavailable;
    }
    std::optional<std::string> vm_name = std::string {};
    // The name is read only for a success, so a refusal with an odd vm_name still gets through
    // with its own message.
    if (*status) {
      vm_name = member<std::string>(answer, "vm_name", std::string {});
      if (!vm_name) {
        return unavailable;
      }
    }

    GpuPreflightResult result;
    result.ok = *status;
    result.already_assigned = *already_assigned;
    result.requires_vm_restart = *requires_vm_restart;
    result.vm_uuid = *vm_uuid;
    result.unit_instance = *unit_instance;
    result.code = *code;
    result.message = *message;
    result.next_action = *next_action;
    // A refusal permits nothing, so it goes back with the helper's code and text and without the
    // identity checks below.
    if (!result.ok) {
      return result;
    }

    // The name has to match every time. An empty expected UUID accepts any well-formed one;
    // otherwise both must be equal character by character.
    if (*vm_name != domain_name || !well_formed_uuid(result.vm_uuid) ||
        (!expected_uuid.empty() && result.vm_uuid != expected_uuid)) {
      return unavailable;
    }
    // The GPU is already with this VM, so unit_instance is not checked and may be empty.
    if (result.already_assigned) {
      return result;
    }
    // The start service's name is built from this text: it may hold nothing
    // but the three addresses.
    static const std::regex instance_pattern {
      "[0-9a-f-]{36}_[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]_[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]",
      std::regex::ECMAScript};
    const auto &instance = result.unit_instance;
    auto prefix = result.vm_uuid + "_";
    // The expected form is the UUID, the GPU and the audio address joined by underscores, the last
    // two like "0000:01:00.0_0000:01:00.1". The pattern fixes the shape, the comparisons fix the
    // values. An empty address leaves its value open, so the shape alone limits it. Configured
    // addresses must be lower case with the domain part, or no instance can match them.
    if (!instance.starts_with(prefix) || !std::regex_match(instance, instance_pattern) ||
        (!gpu_address.empty() && !instance.starts_with(prefix + gpu_address + "_")) ||
        (!audio_address.empty() && instance != prefix + gpu_address + "_" + audio_address)) {
      return unavailable;
    }
    return result;
  }

  GpuPreflightResult run_gpu_preflight(const std::string &domain_name, const std::string &expected_uuid,
                                       const std::string &gpu_address, const std::string &audio_address,
                                       std::stop_token stop) {
    // -I runs Python isolated, ignoring its environment variables and the user's own packages. The
    // names and addresses are separate list elements, and an unknown one is passed as an empty
    // string so that each option keeps its value.
    auto output = ProcessRunner::run_checked("/usr/bin/python3",
                                             {"-I", config::vm.vm_preflight_helper, "--vm-name", domain_name,
                                              "--expected-uuid", expected_uuid, "--gpu", gpu_address, "--audio",
                                              audio_address},
                                             std::move(stop), helper_timeout_ms);
    if (!output) {
      return {};
    }
    return parse_gpu_preflight_answer(*output, domain_name, expected_uuid, gpu_address, audio_address);
  }

  // Runs in three steps: copy the selection under the state lock, ask the helper without it, then
  // lock again and compare. The probe lock is taken first and held until the return, so no encoder
  // probe can start meanwhile. It is only tried, so a busy capture gives a refusal at once instead
  // of a wait.
  GpuPreflightResult VmManager::preflight_gpu_start(std::int32_t id, const std::string &expected_uuid) {
    auto capture_lock = video::try_lock_encoder_probe();
    if (!capture_lock.owns_lock()) {
      return host_refusal("host_capture_busy");
    }
    std::string domain_name;
    std::string gpu;
    std::string audio;
    {
      // Held in this block only, so the manager can serve other calls while the helper runs, for
      // up to eight seconds. The values are copied because `entry` may no longer be valid once the
      // lock is released.
      StateLock lock {*this};
      auto entry = domains.find(id);
      if (!config::vm.vm_enabled || !initialized || entry == domains.end()) {
        return host_refusal("vm_not_found");
      }
      if (current_gpu_state == GpuState::error_recovery_required) {
        return host_refusal("gpu_recovery_required");
      }
      // A launch that is still pending counts like a running session, since it is about to need
      // the GPU.
      if (current_gpu_state == GpuState::bare_metal_streaming || rtsp_stream::launch_session_pending() ||
          rtsp_stream::session_count() > 0) {
        return host_refusal("host_stream_active");
      }
      domain_name = entry->second;
      gpu = gpu_pci_id;
      audio = gpu_audio_pci_id;
      // Refused before the helper is asked, because an empty address would switch off the GPU
      // comparison in parse_gpu_preflight_answer.
      if (gpu.empty()) {
        return host_refusal("gpu_unavailable");
      }
    }
    auto result = run_gpu_preflight(domain_name, expected_uuid, gpu, audio, {});
    StateLock lock {*this};
    auto entry = domains.find(id);
    // The id alone proves nothing, as the VM behind it may have changed while the lock was free,
    // so name and both addresses are compared too. A mismatch replaces the helper's answer, even a
    // refusal, because it was about another selection.
    if (entry == domains.end() || entry->second != domain_name || gpu_pci_id != gpu || gpu_audio_pci_id != audio) {
      return host_refusal("vm_identity_changed");
    }
    return result;
  }

}  // namespace vm
