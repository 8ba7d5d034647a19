#include "confighttp/apps_api.h"
#include "confighttp/access_gate.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "pairing/server_info.h"
#include "services/app_runner.h"
#include "services/apps_file_problem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace confighttp {

  namespace {
    using nlohmann::json;

    constexpr const char *flag_members[] {"exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all"};

  }  // namespace

  // Its text is not logged: commands and their environment may hold secrets.
  json read_apps_document() {
    try {
      return json::parse(read_apps_file_text(config::stream.file_apps));
    }
    catch (const std::exception &error) {
      throw std::runtime_error(describe_apps_file_problem(config::stream.file_apps, error));
    }
  }

  namespace {

    // The running list is the one the host loads from the file: a text it
    // cannot load would be reported saved and never take effect. The file
    // gets its old text back instead, and the save is refused.
    void write_apps_document(const json &document) {
      const auto &path = config::stream.file_apps;
      const auto before = load_text_file(path);
      if (save_text_file(path, document.dump(4)) != 0) {
        throw std::runtime_error("Failed to write the applications file");
      }
      std::string problem;
      if (!reload_apps(path, &problem)) {
        if (save_text_file(path, before) != 0) {
          BOOST_LOG(error_log) << "Couldn't put the old text of [" << path << "] back";
        }
        throw std::runtime_error("The applications file was not saved: the host could not load it: " + problem);
      }
    }

    void flag_to_boolean(json &object, const char *name) {
      auto member = object.find(name);
      if (member != object.end() && member->is_string()) {
        *member = member->get<std::string>() == "true";
      }
    }

    // The file may hold flags and the exit time-out as texts.
    void present_entry(json &entry) {
      for (const char *name : flag_members) {
        flag_to_boolean(entry, name);
      }
      if (auto timeout = entry.find("exit-timeout"); timeout != entry.end() && timeout->is_string()) {
        *timeout = std::stoi(timeout->get<std::string>());
      }
      if (auto commands = entry.find("prep-cmd"); commands != entry.end() && commands->is_array()) {
        for (auto &command : *commands) {
          if (command.is_object()) {
            flag_to_boolean(command, "elevated");
          }
        }
      }
    }

    void drop_if_empty(json &entry, const char *name) {
      auto member = entry.find(name);
      if (member != entry.end() && (member->is_null() || ((member->is_array() || member->is_object()) && member->empty()))) {
        entry.erase(member);
      }
    }

    std::string out_of_range(long long index, std::size_t count) {
      return "'index' " + std::to_string(index) + " out of range, max index is " + std::to_string(static_cast<long long>(count) - 1);
    }

    void sort_by_name(json &apps) {
      // Every entry needs a text name before anything moves; a missing one
      // reads as null, which is no text either.
      for (const auto &entry : apps) {
        auto name = entry.find("name");
        (void) (name == entry.end() ? json() : *name).get_ref<const std::string &>();
      }
      std::sort(apps.begin(), apps.end(), [](const json &a, const json &b) {
        return a["name"].get_ref<const std::string &>() < b["name"].get_ref<const std::string &>();
      });
    }
  }  // namespace

  void getAppList(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    response->write_reply(200, pairhttp::build_app_list(true), {{"Content-Type", "text/xml"}});
  }

  void getApps(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    try {
      auto document = read_apps_document();
      if (auto apps = document.find("apps"); apps != document.end() && apps->is_array()) {
        for (auto &entry : *apps) {
          if (entry.is_object()) {
            present_entry(entry);
          }
        }
      }
      reply_json(response, document);
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "GetApps: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void saveApp(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    try {
      auto entry = json::parse(request->content);
      auto document = read_apps_document();
      drop_if_empty(entry, "prep-cmd");
      drop_if_empty(entry, "detached");
      const int index = entry.at("index").get<int>();
      entry.erase("index");

      auto &apps = document["apps"];
      if (apps.is_null()) {
        apps = json::array();
      }
      if (index == -1) {
        apps.push_back(std::move(entry));
      }
      else if (index >= 0 && static_cast<std::size_t>(index) < apps.size()) {
        apps[static_cast<std::size_t>(index)] = std::move(entry);
      }
      else {
        // Nothing would be stored: say so instead of answering success.
        throw std::out_of_range(out_of_range(index, apps.size()));
      }
      sort_by_name(apps);
      write_apps_document(document);
      reply_json(response, {{"status", true}});
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "SaveApp: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void deleteApp(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    try {
      auto document = read_apps_document();
      const int index = std::stoi(request->route_match[1].str());
      auto apps = document.find("apps");
      const std::size_t count = apps == document.end() || !apps->is_array() ? 0 : apps->size();
      if (index >= 0 && static_cast<std::size_t>(index) < count) {
        apps->erase(static_cast<std::size_t>(index));
        write_apps_document(document);
        reply_json(response, {{"status", true}, {"result", "application " + std::to_string(index) + " deleted"}});
        return;
      }
      reply_bad_request(response, request, count == 0 ? "No applications to delete" : out_of_range(index, count));
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "DeleteApp: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void closeApp(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    // Whether one ran is asked first, so that the page need not claim a stop.
    const bool running = app_is_running() != 0;
    stop_app();
    reply_json(response, {{"status", true}, {"stopped", running}});
  }

}  // namespace confighttp
