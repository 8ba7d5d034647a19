#pragma once
// $(NAME) references in the texts of the applications file.

#include <boost/process/environment.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// Position of the ")" that closes the "(" at `open`, counting nested pairs;
// npos when the text ends first.
std::size_t find_matching_parenthesis(std::string_view text, std::size_t open);

// "$$" gives "$", "$(NAME)" the variable's value (empty when unset), any other
// "$" stays. Throws std::out_of_range "Missing closing bracket ')'" for an
// unclosed reference.
std::string expand_env_value(const boost::process::environment &env, std::string_view text);
