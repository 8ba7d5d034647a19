#include "pairing/xml_reply.h"

#include "foundation/utf8_text.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace pairhttp {

  namespace {
    void make_well_formed(reply_tree &node) {
      node.data() = utf8::xml_character_data(node.data());
      for (auto &[name, child] : node) {
        make_well_formed(child);
      }
    }
  }  // namespace

  std::string xml_reply_text(const reply_tree &tree) {
    // Values may be a hand-edited setting, a file name or a client's text.
    auto written = tree;
    make_well_formed(written);
    std::ostringstream text;
    boost::property_tree::write_xml(text, written, boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return text.str();
  }

  void set_status(reply_tree &tree, int status_code) {
    tree.put("root.<xmlattr>.status_code", status_code);
  }

  void set_status(reply_tree &tree, int status_code, std::string_view message) {
    set_status(tree, status_code);
    tree.put("root.<xmlattr>.status_message", std::string(message));
  }

  void set_missing_argument(reply_tree &tree, std::string_view name) {
    set_status(tree, 400, "Missing " + std::string(name) + " parameter");
  }

}  // namespace pairhttp
