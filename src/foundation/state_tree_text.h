#pragma once
// The JSON text of a state file (paired devices, the web login) as the
// host's own reader takes it back. The tree's writer copies the bytes of a
// text as they are, and its reader refuses a whole file for one byte that is
// not UTF-8: one client that named itself in Latin-1 would lock the owner
// out of every pairing and of the web login. Each key and value is written
// as utf8::well_formed() of its bytes instead.

#include <boost/property_tree/ptree.hpp>

#include <string>

// Throws boost::property_tree::json_parser_error as write_json does.
std::string state_tree_text(const boost::property_tree::ptree &tree);
