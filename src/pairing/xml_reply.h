#pragma once
// The XML form of every pairing-protocol reply: a tree under "root" whose
// status travels in the root's attributes, written without indentation after
// the declaration line. The HTTP status is always 200.

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <string_view>

namespace pairhttp {

  using reply_tree = boost::property_tree::ptree;

  // The declaration (version 1.0, encoding utf-8), a line break, then the
  // elements without line breaks; childless elements as empty-element tags.
  std::string xml_reply_text(const reply_tree &tree);

  void set_status(reply_tree &tree, int status_code);
  void set_status(reply_tree &tree, int status_code, std::string_view message);

  // status_code 400 naming the argument the request lacks.
  void set_missing_argument(reply_tree &tree, std::string_view name);

}  // namespace pairhttp
