#pragma once
// The sound server as the microphone route sees it: consistent snapshots of
// its null sinks, loopbacks, sinks and sources, and module loads and unloads,
// all through the pactl command line tool (argument lists, never a shell).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonobus::audio {

  struct ModuleInfo {
    std::int32_t index = -1;
    std::string name;
    std::map<std::string, std::string> arguments;
  };

  struct SinkInfo {
    std::string name;
    std::int32_t owner_module = -1;  // -1: none, null or out of 0..2^31-1
  };

  struct ServerSnapshot {
    // Changes when the server restarts, which voids every module index seen before.
    std::string server_identity;
    std::vector<ModuleInfo> modules;  // only null sinks and loopbacks
    std::vector<SinkInfo> sinks;
    std::vector<std::string> sources;
  };

  class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::optional<ServerSnapshot> snapshot() = 0;
    // `arguments`: the module name, then its "key=value" arguments.
    virtual std::optional<std::int32_t> load_module(const std::vector<std::string> &arguments) = 0;
    virtual bool unload_module(std::int32_t index) = 0;
  };

  // Takes pactl's arguments; gives its trimmed output on exit status 0.
  using PactlRunner = std::function<std::optional<std::string>(const std::vector<std::string> &)>;

  class PactlBackend: public Backend {
  public:
    explicit PactlBackend(PactlRunner runner): runner(std::move(runner)) {}

    std::optional<ServerSnapshot> snapshot() override;
    std::optional<std::int32_t> load_module(const std::vector<std::string> &arguments) override;
    bool unload_module(std::int32_t index) override;

  private:
    PactlRunner runner;
  };

  // The backend the host uses: pactl run through the bounded command runner.
  PactlBackend microphone_backend();

  // Module argument text (quotes, backslashes) into a map; throws
  // module_argument_error "Malformed module arguments" or "Duplicate module argument".
  struct module_argument_error: std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  std::map<std::string, std::string> parse_module_arguments(std::string_view text);

  // The pieces of a snapshot, parsed from pactl's outputs; nothing on any
  // malformed input.
  std::optional<std::string> parse_server_identity(const std::string &info_json);
  std::optional<std::vector<SinkInfo>> parse_sinks(const std::string &sinks_json);
  std::optional<std::vector<std::string>> parse_sources(const std::string &sources_json);
  std::optional<std::vector<ModuleInfo>> parse_module_list(const std::string &short_modules);
  std::optional<std::int32_t> parse_loaded_index(const std::string &load_output);

}  // namespace sonobus::audio
