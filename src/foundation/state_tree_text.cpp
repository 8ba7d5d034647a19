#include "foundation/state_tree_text.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "foundation/utf8_text.h"

#include <boost/property_tree/json_parser.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;

namespace {

  pt::ptree well_formed_tree(const pt::ptree &tree) {
    pt::ptree copy {utf8::well_formed(tree.data())};
    for (const auto &[key, child] : tree) {
      copy.push_back({utf8::well_formed(key), well_formed_tree(child)});
    }
    return copy;
  }

  // The members each entry of a device list must have: the paired devices
  // and the legacy form of the list.
  struct required_members {
    const char *list;
    std::vector<const char *> members;
  };

  // The member every reader of the file takes for granted that an entry
  // lacks; "" when all are there.
  std::string missing_member(const pt::ptree &tree) {
    static const required_members lists[] {
      {"named_devices", {"name", "cert", "uuid"}},
      {"devices", {"uniqueid"}},
    };
    auto root = tree.get_child_optional("root");
    if (!root) {
      return "";
    }
    for (const auto &[list, members] : lists) {
      auto entries = root->get_child_optional(list);
      if (!entries) {
        continue;
      }
      for (const auto &[_, entry] : *entries) {
        for (const char *member : members) {
          if (entry.find(member) == entry.not_found()) {
            return member;
          }
        }
      }
    }
    return "";
  }

  std::string parse_failure(const pt::json_parser_error &error) {
    return "line " + std::to_string(error.line()) + ": " + error.message();
  }

  // Several readers meet the same broken file (the web login and the paired
  // devices at every start); its owner needs to be told once, not by each.
  std::mutex told_mutex;
  std::map<std::string, std::string> told_failures;

  void tell_failure_once(const std::string &path, const std::string &failure) {
    std::lock_guard lock(told_mutex);
    auto &last = told_failures[path];
    if (last != failure) {
      last = failure;
      BOOST_LOG(error_log) << failure;
    }
  }

  // The file reads again: a new fault of it will be told.
  void forget_failure(const std::string &path) {
    std::lock_guard lock(told_mutex);
    told_failures.erase(path);
  }

}  // namespace

std::string state_tree_text(const pt::ptree &tree) {
  std::ostringstream text;
  pt::write_json(text, well_formed_tree(tree));
  return text.str();
}

state_file_read read_state_file(const std::string &path) {
  state_file_read result;
  auto file = read_regular_file(path);
  std::string reason = file.failure;
  if (file.text) {
    std::istringstream text {utf8::well_formed(*file.text)};
    pt::ptree tree;
    try {
      pt::read_json(text, tree);
      if (auto member = missing_member(tree); !member.empty()) {
        reason = "a paired device lacks \"" + member + "\"";
      }
      else {
        result.tree = std::move(tree);
      }
    }
    catch (const pt::json_parser_error &error) {
      reason = parse_failure(error);
    }
  }
  if (result.tree || file.missing) {
    result.missing = file.missing;
    forget_failure(path);
    return result;
  }
  result.failure = "Couldn't read " + path + ": " + reason;
  tell_failure_once(path, result.failure);
  return result;
}
