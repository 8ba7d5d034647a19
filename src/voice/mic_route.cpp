#include "voice/mic_route.h"

#include <algorithm>
#include <vector>

namespace sonobus::audio {

  namespace {

    std::vector<std::string> null_sink_arguments(const std::string &name) {
      const char *description = name == mic_sink_name ? "Quillmere_Mic" : "SonoBus_Out";
      return {"module-null-sink", std::string {"sink_name="} + name, "rate=48000", "channels=2",
              std::string {"sink_properties=device.description="} + description};
    }

    std::vector<std::string> loopback_arguments() {
      return {"module-loopback", std::string {"source="} + companion_monitor_name, std::string {"sink="} + mic_sink_name,
              "latency_msec=5", "source_dont_move=true", "sink_dont_move=true"};
    }

    const SinkInfo *find_sink(const ServerSnapshot &snapshot, const std::string &name) {
      const auto found = std::find_if(snapshot.sinks.begin(), snapshot.sinks.end(),
                                      [&](const SinkInfo &sink) { return sink.name == name; });
      return found == snapshot.sinks.end() ? nullptr : &*found;
    }

    bool lists_source(const ServerSnapshot &snapshot, const std::string &name) {
      return std::find(snapshot.sources.begin(), snapshot.sources.end(), name) != snapshot.sources.end();
    }

    std::vector<const ModuleInfo *> route_loopbacks(const ServerSnapshot &snapshot) {
      std::vector<const ModuleInfo *> found;
      for (const auto &module : snapshot.modules) {
        if (is_route_loopback(module)) {
          found.push_back(&module);
        }
      }
      return found;
    }

    // The snapshot shows exactly the one route loopback this object made.
    bool shows_only_our_loopback(const ServerSnapshot &snapshot, std::int32_t index) {
      const auto loopbacks = route_loopbacks(snapshot);
      return loopbacks.size() == 1 && loopbacks.front()->index == index;
    }

  }  // namespace

  bool argument_equals(const ModuleInfo &module, const std::string &key, const std::string &value) {
    const auto found = module.arguments.find(key);
    return found != module.arguments.end() && found->second == value;
  }

  bool is_reserved_null_sink(const ServerSnapshot &snapshot, const std::string &name) {
    const auto *sink = find_sink(snapshot, name);
    if (!sink || sink->owner_module < 0) {
      return false;
    }
    return std::any_of(snapshot.modules.begin(), snapshot.modules.end(), [&](const ModuleInfo &module) {
      return module.index == sink->owner_module && module.name == "module-null-sink" &&
             argument_equals(module, "sink_name", name);
    });
  }

  bool is_route_loopback(const ModuleInfo &module) {
    return module.name == "module-loopback" && argument_equals(module, "sink", mic_sink_name) &&
           argument_equals(module, "source", companion_monitor_name);
  }

  bool no_foreign_loopback(const ServerSnapshot &snapshot) {
    return std::none_of(snapshot.modules.begin(), snapshot.modules.end(), [](const ModuleInfo &module) {
      return module.name == "module-loopback" && argument_equals(module, "sink", mic_sink_name) &&
             !is_route_loopback(module);
    });
  }

  bool has_route_endpoints(const ServerSnapshot &snapshot) {
    return is_reserved_null_sink(snapshot, companion_sink_name) && is_reserved_null_sink(snapshot, mic_sink_name) &&
           lists_source(snapshot, mic_source_name) && lists_source(snapshot, companion_monitor_name);
  }

  bool MicRoute::fail(const char *message) {
    last_error_ = message;
    return false;
  }

  bool MicRoute::connect(Backend &backend) {
    last_error_.clear();
    const auto before = backend.snapshot();
    if (!before) {
      return fail("Unable to inspect the audio server.");
    }
    if (!no_foreign_loopback(*before)) {
      return fail("An unexpected loopback feeds the reserved microphone sink.");
    }
    for (const std::string name : {companion_sink_name, mic_sink_name}) {
      if (find_sink(*before, name) && !is_reserved_null_sink(*before, name)) {
        return fail("A reserved microphone name belongs to an incompatible audio device.");
      }
    }

    if (server_identity_ == before->server_identity && loopback_module_ && has_route_endpoints(*before) &&
        shows_only_our_loopback(*before, *loopback_module_)) {
      return true;
    }

    server_identity_ = before->server_identity;
    loopback_module_.reset();
    for (const auto *old : route_loopbacks(*before)) {
      if (!backend.unload_module(old->index)) {
        return fail("Unable to close an old microphone link.");
      }
    }
    for (const std::string name : {mic_sink_name, companion_sink_name}) {
      if (!find_sink(*before, name) && !backend.load_module(null_sink_arguments(name))) {
        return fail("Unable to create a persistent microphone endpoint.");
      }
    }

    // Other clients of the server may have changed it meanwhile: look again.
    const auto endpoints = backend.snapshot();
    if (!endpoints || endpoints->server_identity != server_identity_ || !has_route_endpoints(*endpoints) ||
        !no_foreign_loopback(*endpoints) || !route_loopbacks(*endpoints).empty()) {
      return fail("Microphone endpoints changed or could not be verified.");
    }

    loopback_module_ = backend.load_module(loopback_arguments());
    if (!loopback_module_) {
      return fail("Unable to connect the isolated microphone route.");
    }

    const auto routed = backend.snapshot();
    if (routed && routed->server_identity == server_identity_ && has_route_endpoints(*routed) &&
        no_foreign_loopback(*routed) && shows_only_our_loopback(*routed, *loopback_module_)) {
      return true;
    }
    disconnect(backend);
    return fail("Microphone route verification failed.");
  }

  bool MicRoute::disconnect(Backend &backend) {
    last_error_.clear();
    if (!loopback_module_) {
      return true;
    }
    const auto before = backend.snapshot();
    if (!before) {
      return fail("Unable to inspect the microphone link during disconnect.");
    }
    if (before->server_identity != server_identity_) {
      // The server restarted, and the loopback went with it.
      loopback_module_.reset();
      server_identity_.clear();
      return true;
    }
    const auto ours = std::find_if(before->modules.begin(), before->modules.end(),
                                   [&](const ModuleInfo &module) { return module.index == *loopback_module_; });
    if (ours == before->modules.end() || !is_route_loopback(*ours)) {
      // Someone else unloaded it, and the index may now be another module's.
      loopback_module_.reset();
      return true;
    }
    if (!backend.unload_module(*loopback_module_)) {
      return fail("Unable to disconnect the microphone route.");
    }
    const auto after = backend.snapshot();
    if (!after) {
      return fail("Microphone route removal could not be verified.");
    }
    if (after->server_identity == server_identity_) {
      const auto loopbacks = route_loopbacks(*after);
      if (std::any_of(loopbacks.begin(), loopbacks.end(),
                      [&](const ModuleInfo *module) { return module->index == *loopback_module_; })) {
        return fail("Microphone route removal could not be verified.");
      }
    }
    loopback_module_.reset();
    return true;
  }

}  // namespace sonobus::audio
