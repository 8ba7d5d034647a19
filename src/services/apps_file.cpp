// Reading the applications file into a new runner.

#include "services/app_ids.h"
#include "services/app_runner.h"
#include "services/apps_file_problem.h"
#include "services/env_expansion.h"

#include "foundation/logging.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace {

  using json = nlohmann::ordered_json;

  // Every value is read as text first: numbers and booleans by their
  // written form, null as "null", objects and arrays as empty text.
  std::string value_text(const json &value) {
    switch (value.type()) {
      case json::value_t::string:
        return value.get<std::string>();
      case json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
      case json::value_t::null:
        return "null";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        return value.dump();
      default:
        return {};
    }
  }

  const json *member(const json &object, const char *key) {
    if (!object.is_object()) {
      return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }

  std::string text_or_empty(const json &object, const char *key) {
    auto value = member(object, key);
    return value ? value_text(*value) : std::string {};
  }

  // A value of the wrong form counts as absent.
  std::optional<bool> boolean(const json &object, const char *key) {
    auto value = member(object, key);
    if (!value) {
      return std::nullopt;
    }
    auto text = value_text(*value);
    if (text == "true" || text == "1") {
      return true;
    }
    if (text == "false" || text == "0") {
      return false;
    }
    return std::nullopt;
  }

  std::optional<long long> integer(const json &object, const char *key) {
    static const std::regex whole_number {R"(^\s*[+-]?[0-9]+\s*$)"};
    auto value = member(object, key);
    if (!value) {
      return std::nullopt;
    }
    auto text = value_text(*value);
    if (!std::regex_match(text, whole_number)) {
      return std::nullopt;
    }
    errno = 0;
    long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      return std::nullopt;
    }
    return number;
  }

  const json &array_or_nothing(const json &object, const char *key) {
    static const json nothing = json::array();
    auto value = member(object, key);
    return value && value->is_array() ? *value : nothing;
  }

  // Expanded against the host environment as it stands, so that an "env"
  // member can build on the ones before it.
  std::string expand(const std::string &text) {
    boost::process::environment host = boost::this_process::environment();
    return expand_env_value(host, text);
  }

  void apply_env(const json &env) {
    if (!env.is_object()) {
      throw std::runtime_error("\"env\" is not an object");
    }
    for (const auto &[name, value] : env.items()) {
      auto expanded = expand(value_text(value));
      if (::setenv(name.c_str(), expanded.c_str(), 1) != 0) {
        throw std::system_error(errno, std::system_category(), "Couldn't set environment variable [" + name + ']');
      }
    }
  }

  proc::app_entry read_entry(const json &element, std::size_t index) {
    auto name = member(element, "name");
    if (!name) {
      throw std::runtime_error("Application " + std::to_string(index) + " has no \"name\"");
    }

    proc::app_entry entry;
    entry.name = expand(value_text(*name));

    if (!boolean(element, "exclude-global-prep-cmd").value_or(false)) {
      for (const auto &global : config::host.global_prep_cmd) {
        entry.prep_cmds.push_back({expand(global.do_cmd), expand(global.undo_cmd), global.elevated});
      }
    }
    for (const auto &prep : array_or_nothing(element, "prep-cmd")) {
      entry.prep_cmds.push_back({
        expand(text_or_empty(prep, "do")),
        expand(text_or_empty(prep, "undo")),
        boolean(prep, "elevated").value_or(false),
      });
    }
    for (const auto &command : array_or_nothing(element, "detached")) {
      entry.detached.push_back(expand(value_text(command)));
    }

    entry.output = expand(text_or_empty(element, "output"));
    entry.cmd = expand(text_or_empty(element, "cmd"));
    entry.working_dir = expand(text_or_empty(element, "working-dir"));
    entry.image_path = expand(text_or_empty(element, "image-path"));

    entry.elevated = boolean(element, "elevated").value_or(false);
    entry.auto_detach = boolean(element, "auto-detach").value_or(true);
    entry.wait_all = boolean(element, "wait-all").value_or(true);
    entry.exit_timeout = std::chrono::seconds {integer(element, "exit-timeout").value_or(5)};
    return entry;
  }

}  // namespace

std::optional<proc::app_runner> load_apps_file(const std::string &path, std::string *problem) {
  try {
    auto tree = json::parse(read_apps_file_text(path));

    auto apps = member(tree, "apps");
    auto env = member(tree, "env");
    if (!apps || !env) {
      throw std::runtime_error(std::string {"Applications file has no \""} + (apps ? "env" : "apps") + "\" member");
    }
    apply_env(*env);
    if (!apps->is_array()) {
      throw std::runtime_error("\"apps\" is not an array");
    }

    proc::app_runner runner;
    std::set<std::string> taken_ids;
    int index = 0;
    for (const auto &element : *apps) {
      auto entry = read_entry(element, static_cast<std::size_t>(index));
      auto [plain_id, indexed_id] = compute_app_ids(entry.name, entry.image_path, index);
      entry.id = taken_ids.contains(plain_id) ? indexed_id : plain_id;
      taken_ids.insert(entry.id);
      runner.apps.push_back(std::move(entry));
      ++index;
    }
    runner.env = boost::process::environment {boost::this_process::environment()};
    return runner;
  }
  catch (const std::exception &e) {
    auto described = describe_apps_file_problem(path, e);
    BOOST_LOG(error_log) << described;
    if (problem) {
      *problem = std::move(described);
    }
    return std::nullopt;
  }
}
