#pragma once
// Whole-file text access and directories.

#include <sys/types.h>

#include <mutex>
#include <optional>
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

// The same, but the file ends with exactly `mode` (whatever the umask), and its
// temporary file has that mode from its creation: contents meant for the owner
// alone are never readable by others, not even while being written.
int save_text_file(const std::string &path, const std::string &contents, mode_t mode);

// Held across each read, change and save of a file that more than one part
// of the host rewrites (the paired-device state holds the web login by
// default): a save made from an older read would undo the other's change.
std::unique_lock<std::mutex> lock_shared_file_rewrite();

// Removes the temporary files that saves of the file left behind when their
// process died (a file "<name>.tmp.<pid>.<n>" beside the file, or beside a
// symbolic link's target, whose process is gone). Called at start, before
// this process saves the file: a name with this process's own id is then an
// earlier process's. Files of running processes and all other names stay.
void remove_stale_temporary_files(const std::string &path);

// The file's bytes unchanged; empty when it is missing (logged at debug level)
// or cannot be opened. Throws when the path cannot be examined.
std::string load_text_file(const std::string &path);

// A whole file as read for a caller that must not take an unreadable file
// for an empty one: its bytes, or why there are none.
struct file_read {
  std::optional<std::string> text;
  bool missing = false;  // nothing at the path (a dangling link included)
  std::string failure;  // the system's reason, or "not a regular file"
};

// Whether the descriptors are open on the very same file (the same pipe,
// terminal or file on disk).
bool same_open_file(int fd, int other);

// Reads only a regular file (after symbolic links); never waits for a writer.
file_read read_regular_file(const std::string &path);

// The same, but nothing when the file is missing or cannot be read (as
// read_regular_file), for a caller to whom that differs from an empty file.
std::optional<std::string> load_present_text_file(const std::string &path);
