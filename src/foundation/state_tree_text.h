#pragma once
// The JSON text of a state file (paired devices, the web login) and the one
// reader of such a file. Both parts of the host that keep something there
// judge the file alike: one that cannot be read whole is neither loaded nor
// written over by either of them.
//
// The tree's writer copies the bytes of a text as they are, and its reader
// refuses a whole file for one byte that is not UTF-8: one client that named
// itself in Latin-1 would lock the owner out of every pairing and of the web
// login. Each key and value is written as utf8::well_formed() of its bytes
// instead, and a file that an earlier build wrote with such bytes reads them
// back the same way.

#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>

// Throws boost::property_tree::json_parser_error as write_json does.
std::string state_tree_text(const boost::property_tree::ptree &tree);

struct state_file_read {
  std::optional<boost::property_tree::ptree> tree;
  bool missing = false;  // nothing at the path: a new file may be made there
  // Otherwise why it was not read, naming the file, for a log line or a reply:
  // "Couldn't read <path>: <reason>".
  std::string failure;
};

// A file that is there but cannot be read (not a regular file, not JSON, a
// paired device without a member it needs) is logged at error level, once
// for as long as it stays that way.
state_file_read read_state_file(const std::string &path);
