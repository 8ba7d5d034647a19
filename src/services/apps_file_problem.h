#pragma once
// What a user is told when the applications file cannot be read: the file's
// name, the reason in words and the line it was found on, and where the file
// lies, instead of the JSON library's own exception text.

#include <exception>
#include <string>

// "<file name> could not be read: <reason> (line N). File: <path>"; the line
// only for a syntax error.
std::string describe_apps_file_problem(const std::string &path, const std::exception &error);
