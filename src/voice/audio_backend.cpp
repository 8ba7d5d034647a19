#include "voice/audio_backend.h"

#include "voice/command_runner.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace sonobus::audio {

  namespace {

    using json = nlohmann::json;

    constexpr std::int64_t max_index = std::numeric_limits<std::int32_t>::max();

    bool is_space(char c) {
      return std::isspace(static_cast<unsigned char>(c)) != 0;
    }

    void add_module_argument(std::string &token, std::map<std::string, std::string> &arguments) {
      const auto equals = token.find('=');
      if (!token.empty() && equals != std::string::npos) {
        if (!arguments.emplace(token.substr(0, equals), token.substr(equals + 1)).second) {
          throw module_argument_error("Duplicate module argument");
        }
      }
      token.clear();
    }

    std::optional<json> parse_json(const std::string &text) {
      auto parsed = json::parse(text, nullptr, false);
      if (parsed.is_discarded()) {
        return std::nullopt;
      }
      return parsed;
    }

    // A text owner index reads like strtoll: leading white space, a sign,
    // digits, and whatever follows them is ignored.
    std::optional<std::int64_t> leading_integer(const std::string &text) {
      std::size_t at = 0;
      while (at < text.size() && is_space(text[at])) {
        ++at;
      }
      if (at < text.size() && text[at] == '+') {
        ++at;
      }
      std::int64_t value = 0;
      const auto *first = text.data() + at;
      const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
      if (ec != std::errc {} || end == first) {
        return std::nullopt;
      }
      return value;
    }

    std::int32_t in_index_range(std::int64_t value) {
      return value >= 0 && value <= max_index ? static_cast<std::int32_t>(value) : -1;
    }

    // nothing: the member has a form that fails the whole snapshot.
    std::optional<std::int32_t> owner_module_of(const json &sink) {
      const auto member = sink.find("owner_module");
      if (member == sink.end() || member->is_null()) {
        return -1;
      }
      if (member->is_string()) {
        const auto value = leading_integer(member->get<std::string>());
        if (!value) {
          return std::nullopt;
        }
        return in_index_range(*value);
      }
      if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(max_index) ? static_cast<std::int32_t>(value) : -1;
      }
      if (member->is_number_integer()) {
        return in_index_range(member->get<std::int64_t>());
      }
      if (member->is_number_float()) {
        const double value = member->get<double>();
        return std::isfinite(value) && value >= 0 && value < double(max_index) + 1 ? static_cast<std::int32_t>(value) : -1;
      }
      return std::nullopt;
    }

    std::optional<std::string> name_of(const json &element) {
      if (!element.is_object()) {
        return std::nullopt;
      }
      const auto name = element.find("name");
      if (name == element.end() || !name->is_string()) {
        return std::nullopt;
      }
      return name->get<std::string>();
    }

    bool is_route_module_kind(const std::string &name) {
      return name == "module-null-sink" || name == "module-loopback";
    }

  }  // namespace

  std::map<std::string, std::string> parse_module_arguments(std::string_view text) {
    std::map<std::string, std::string> arguments;
    std::string token;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 == text.size()) {
          throw module_argument_error("Malformed module arguments");
        }
        token += text[++i];
      }
      else if (quote) {
        if (c == quote) {
          quote = 0;
        }
        else {
          token += c;
        }
      }
      else if (c == '\'' || c == '"') {
        quote = c;
      }
      else if (is_space(c)) {
        add_module_argument(token, arguments);
      }
      else {
        token += c;
      }
    }
    if (quote) {
      throw module_argument_error("Malformed module arguments");
    }
    add_module_argument(token, arguments);
    return arguments;
  }

  std::optional<std::string> parse_server_identity(const std::string &info_json) {
    const auto info = parse_json(info_json);
    if (!info || !info->is_object()) {
      return std::nullopt;
    }
    const auto cookie = info->find("cookie");
    if (cookie == info->end() || cookie->is_null()) {
      return std::nullopt;
    }
    std::string identity = cookie->dump();
    if (const auto server = info->find("server_string"); server != info->end()) {
      if (!server->is_string()) {
        return std::nullopt;
      }
      identity += server->get<std::string>();
    }
    return identity;
  }

  std::optional<std::vector<SinkInfo>> parse_sinks(const std::string &sinks_json) {
    const auto sinks = parse_json(sinks_json);
    if (!sinks || !sinks->is_array()) {
      return std::nullopt;
    }
    std::vector<SinkInfo> result;
    for (const auto &element : *sinks) {
      auto name = name_of(element);
      if (!name) {
        return std::nullopt;
      }
      const auto owner = owner_module_of(element);
      if (!owner) {
        return std::nullopt;
      }
      result.push_back({std::move(*name), *owner});
    }
    return result;
  }

  std::optional<std::vector<std::string>> parse_sources(const std::string &sources_json) {
    const auto sources = parse_json(sources_json);
    if (!sources || !sources->is_array()) {
      return std::nullopt;
    }
    std::vector<std::string> result;
    for (const auto &element : *sources) {
      auto name = name_of(element);
      if (!name) {
        return std::nullopt;
      }
      result.push_back(std::move(*name));
    }
    return result;
  }

  std::optional<std::vector<ModuleInfo>> parse_module_list(const std::string &short_modules) {
    std::vector<ModuleInfo> modules;
    std::istringstream lines {short_modules};
    std::string line;
    try {
      while (std::getline(lines, line)) {
        std::istringstream fields {line};
        ModuleInfo module;
        if (!(fields >> module.index >> module.name) || !is_route_module_kind(module.name)) {
          continue;
        }
        std::string rest;
        std::getline(fields, rest, '\0');
        module.arguments = parse_module_arguments(rest);
        modules.push_back(std::move(module));
      }
    }
    catch (const module_argument_error &) {
      return std::nullopt;
    }
    return modules;
  }

  std::optional<std::int32_t> parse_loaded_index(const std::string &load_output) {
    std::istringstream tokens {load_output};
    std::string token;
    std::string extra;
    if (!(tokens >> token) || (tokens >> extra)) {
      return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc {} || end != token.data() + token.size() || token.front() == '-' || value > max_index) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }

  std::optional<ServerSnapshot> PactlBackend::snapshot() {
    static const std::vector<std::vector<std::string>> readings {
      {"--format=json", "info"},
      {"--format=json", "list", "sinks"},
      {"--format=json", "list", "sources"},
      {"list", "short", "modules"},
    };
    // All four are read before any is parsed, so they describe one moment;
    // once one gave nothing there is no snapshot, and the rest are not asked.
    std::vector<std::string> outputs;
    for (const auto &arguments : readings) {
      auto output = runner(arguments);
      if (!output) {
        return std::nullopt;
      }
      outputs.push_back(std::move(*output));
    }

    auto identity = parse_server_identity(outputs[0]);
    auto sinks = parse_sinks(outputs[1]);
    auto sources = parse_sources(outputs[2]);
    auto modules = parse_module_list(outputs[3]);
    if (!identity || !sinks || !sources || !modules) {
      return std::nullopt;
    }

    // A server that restarted while the listings were read gives a new identity.
    const auto again = runner(readings[0]);
    if (!again) {
      return std::nullopt;
    }
    const auto identity_after = parse_server_identity(*again);
    if (!identity_after || *identity_after != *identity) {
      return std::nullopt;
    }
    return ServerSnapshot {std::move(*identity), std::move(*modules), std::move(*sinks), std::move(*sources)};
  }

  std::optional<std::int32_t> PactlBackend::load_module(const std::vector<std::string> &arguments) {
    std::vector<std::string> command {"load-module"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto output = runner(command);
    if (!output) {
      return std::nullopt;
    }
    return parse_loaded_index(*output);
  }

  bool PactlBackend::unload_module(std::int32_t index) {
    return runner({"unload-module", std::to_string(index)}).has_value();
  }

  PactlBackend microphone_backend() {
    return PactlBackend {run_pactl};
  }

}  // namespace sonobus::audio
