#include "foundation/state_tree_text.h"

#include "foundation/utf8_text.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace pt = boost::property_tree;

namespace {

  pt::ptree well_formed_tree(const pt::ptree &tree) {
    pt::ptree copy {utf8::well_formed(tree.data())};
    for (const auto &[key, child] : tree) {
      copy.push_back({utf8::well_formed(key), well_formed_tree(child)});
    }
    return copy;
  }

}  // namespace

std::string state_tree_text(const pt::ptree &tree) {
  std::ostringstream text;
  pt::write_json(text, well_formed_tree(tree));
  return text.str();
}
