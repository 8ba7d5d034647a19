#pragma once
// Whole-file text access and directories.

#include <string>

// True when anything exists at the path (also a regular file), else whether
// creating the directory and its missing parents succeeded. Throws
// std::filesystem::filesystem_error when the path cannot be examined or created.
bool ensure_directory_exists(const std::string &path);

// Parent after trailing slashes are removed: "/var/lib/app/" -> "/var/lib",
// "/var" -> "/", "plain" and "/" -> "".
std::string parent_directory_of(const std::string &path);

// Replaces the file crash-safely: the contents go to a temporary file in the
// same directory, which is flushed to disk and renamed over the path, and the
// directory is flushed. A symbolic link is followed, so its target is replaced.
// 0 on success; -1 when any step failed (errno tells why), and then the old
// file is untouched and no temporary file is left behind. No directories are created.
int save_text_file(const std::string &path, const std::string &contents);

// The file's bytes unchanged; empty when it is missing (logged at debug level)
// or cannot be opened. Throws when the path cannot be examined.
std::string load_text_file(const std::string &path);
