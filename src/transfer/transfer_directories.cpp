// Transfer directories: roots, children and chains opened by descriptor,
// flushes, removals, no-replace links, bounded listings and durable writes.
#include "transfer/transfer_fs.h"
#include "transfer/transfer_names.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    // O_NOFOLLOW rejects a symbolic link only as the last component of a path. Opening one
    // component at a time extends that to each step below the root.
    constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

    int open_directory_at(int parent_fd, const std::string &name) {
      int fd;
      do {
        fd = ::openat(parent_fd, name.c_str(), directory_flags);
      } while (fd < 0 && errno == EINTR);
      return fd;
    }

    // Calls the kernel by number, so no C library wrapper is needed. A kernel without the call
    // gives -1 with errno ENOSYS.
    int system_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
      return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    }

    int rename_without_replacing(int from_dir, const char *from, int to_dir, const char *to) {
      return system_renameat2(from_dir, from, to_dir, to, 1 /* RENAME_NOREPLACE */);
    }

    int rename_exchanging(int from_dir, const char *from, int to_dir, const char *to) {
      return system_renameat2(from_dir, from, to_dir, to, 2 /* RENAME_EXCHANGE */);
    }

  }  // namespace

  rename_calls &renames() {
    // One shared, mutable table: replacing a pointer through the returned reference changes the
    // call for every user in the process.
    static rename_calls calls {rename_without_replacing, rename_exchanging};
    return calls;
  }

  directory_handle::~directory_handle() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  directory_ptr open_root_directory(const std::filesystem::path &absolute) {
    int fd;
    do {
      fd = ::open(absolute.c_str(), directory_flags);
    } while (fd < 0 && errno == EINTR);
    // A relative path is refused even if it opened, and its descriptor is closed first because no
    // handle owns it yet.
    if (fd < 0 || !absolute.is_absolute()) {
      if (fd >= 0) {
        ::close(fd);
      }
      fail("Unsafe transfer directory");
    }
    return std::make_unique<directory_handle>(absolute, fd);
  }

  // With create set, an existing directory is accepted as well. If the name belongs to a file or a
  // symbolic link, mkdirat reports EEXIST and the open below then fails.
  directory_ptr open_child_directory(const directory_handle &parent, std::string_view name, bool create) {
    if (!is_portable_filename(name)) {
      fail("Invalid directory component");
    }
    std::string terminated(name);
    bool made = false;
    if (create) {
      if (::mkdirat(parent.fd, terminated.c_str(), 0700) == 0) {
        made = true;
      }
      else if (errno != EEXIST) {
        fail("Cannot create folder");
      }
    }
    int fd = open_directory_at(parent.fd, terminated);
    if (fd < 0) {
      fail("Unsafe folder component");
    }
    // The handle takes the descriptor before the flushes, so a failed flush closes it.
    auto child = std::make_unique<directory_handle>(parent.path / terminated, fd);
    // Only a folder made by this call is flushed: first the folder itself, then the parent that
    // holds its entry.
    if (made && (::fsync(fd) != 0 || ::fsync(parent.fd) != 0)) {
      fail("Cannot persist new folder");
    }
    return child;
  }

  directory_ptr retain_directory(const directory_handle &directory) {
    // The duplicate has its own lifetime, so the chain stays usable after the caller's handle is
    // closed.
    int fd = ::fcntl(directory.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      fail("Cannot retain transfer root");
    }
    return std::make_unique<directory_handle>(directory.path, fd);
  }

  // An empty relative path addresses the root, giving a chain of one handle. For "a/b" the chain
  // holds root, a and b, each opened relative to the one before. Nothing is created on the way.
  directory_chain open_directory_chain(const directory_handle &root, std::string_view relative) {
    directory_chain chain;
    chain.push_back(retain_directory(root));
    if (relative.empty()) {
      return chain;
    }
    for (const auto &component : parse_relative_path(relative)) {
      // Staging names and the state directory are refused at any depth, matching what list_entries
      // hides.
      if (!is_allowed_path_component(component) || begins_with(component, staging_prefix) ||
          component == download_state_directory_name) {
        fail("Private path denied");
      }
      chain.push_back(open_child_directory(*chain.back(), component, false));
    }
    return chain;
  }

  std::string directory_identity(int directory_fd) {
    struct stat status {};
    if (::fstat(directory_fd, &status) != 0) {
      fail("Cannot identify directory");
    }
    // Device and inode numbers, such as "2049:131". The text stays the same when the directory is
    // renamed, but an inode number can be reused after deletion.
    return std::to_string(static_cast<std::uint64_t>(status.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(status.st_ino));
  }

  void sync_directory(int directory_fd) {
    if (::fsync(directory_fd) != 0) {
      fail("Cannot sync transfer directory");
    }
  }

  bool entry_exists(int directory_fd, std::string_view name) noexcept {
    try {
      struct stat status {};
      // A symbolic link counts as an entry even when its target is missing. Any failure, not only
      // a missing name, gives false.
      return ::fstatat(directory_fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    catch (...) {
      return false;
    }
  }

  void remove_entry(int directory_fd, std::string_view name) {
    // A name that is already gone counts as removed. Flags of 0 mean that a directory is not
    // removed but reported as a failure.
    if (::unlinkat(directory_fd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
      fail("Cannot remove transfer state");
    }
  }

  bool hard_link_no_replace(const directory_handle &from, std::string_view from_name, const directory_handle &to,
                            std::string_view to_name) {
    if (::linkat(from.fd, std::string(from_name).c_str(), to.fd, std::string(to_name).c_str(), 0) == 0) {
      return true;
    }
    if (errno == EEXIST) {
      return false;
    }
    fail("Destination must support atomic hard-link publication");
  }

  std::vector<std::string> list_names(int directory_fd) {
    // Opening "." gives a separate read position, so each listing starts at the beginning. It also
    // leaves the caller's descriptor open when closedir closes this one.
    int fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      fail("Cannot list directory");
    }
    DIR *stream = ::fdopendir(fd);
    if (!stream) {
      ::close(fd);
      fail("Cannot list directory");
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closing(stream, ::closedir);
    std::vector<std::string> names;
    while (true) {
      // readdir returns null both at the end and on error. Only errno tells them apart, so it must
      // be zero before each call.
      errno = 0;
      auto *entry = ::readdir(stream);
      if (!entry) {
        if (errno != 0) {
          fail("Incomplete directory listing");
        }
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      names.emplace_back(name);
      // Checked after adding: 16384 names pass and the next one throws, which bounds memory for
      // huge directories.
      if (names.size() > most_directory_names) {
        fail("Directory exceeds listing limit");
      }
    }
    // readdir gives no useful order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  void directory_handle::list_entries(std::string_view prefix, nlohmann::json &entries, bool recursive, std::uint64_t &skipped) const {
    for (const auto &name : list_names(fd)) {
      // Hidden names are counted before the limits are checked, so they do not use up room in the
      // listing.
      if (!is_allowed_path_component(name) || begins_with(name, staging_prefix) || name == download_state_directory_name) {
        ++skipped;
        continue;
      }
      auto path = prefix.empty() ? name : std::string(prefix) + "/" + name;
      // The entries array is shared by all levels of a recursive listing, so the entry limit
      // covers the whole tree. Once 4096 entries are in, the next visible name throws instead of
      // cutting the list short.
      if (path.size() > longest_relative_path || entries.size() >= most_listing_entries) {
        fail("Listing exceeds limits");
      }
      directory_ptr child;
      try {
        // The open itself decides the kind. A regular file fails the directory open and leaves
        // child null, so it is tried as a file below. A symbolic link fails both opens and is
        // counted as skipped.
        child = open_child_directory(*this, name, false);
      }
      catch (const std::runtime_error &) {
      }
      if (child) {
        entries.push_back({{"name", name}, {"path", path}, {"kind", "directory"}, {"bytes", 0}, {"version", directory_identity(child->fd)}});
        if (recursive) {
          // Each level keeps its directory open while its children are listed, so descriptor use
          // grows with depth.
          child->list_entries(path, entries, true, skipped);
        }
        continue;
      }
      try {
        // Size and revision are read from the opened descriptor, so both describe the same file
        // even if the name is replaced meanwhile.
        auto file = open_transfer_file(*this, name, false, false);
        entries.push_back({{"name", name}, {"path", path}, {"kind", "file"}, {"bytes", regular_file_size(file->fd)},
                           {"version", file_revision(file->fd)}});
      }
      catch (const std::runtime_error &) {
        ++skipped;
      }
    }
  }

  void directory_handle::write_durably(std::string_view name, std::string_view content) const {
    auto temporary = std::string(name) + ".new";
    // A write that was cut short can leave this name behind, and the exclusive create below would
    // then fail. Two writers of the same name must not run at once, as they share the temporary.
    if (entry_exists(fd, temporary)) {
      remove_entry(fd, temporary);
    }
    {
      auto file = open_transfer_file(*this, temporary, true, true);
      write_all(*file, content);
      // The content must be on disk before the rename, or a crash could leave the final name with
      // incomplete data.
      sync_file(file->fd);
    }
    if (::renameat(fd, temporary.c_str(), fd, std::string(name).c_str()) != 0) {
      fail("Cannot commit transfer journal");
    }
    // Flushing the directory makes the rename itself survive a crash. If this throws, the new
    // content is already visible under the name.
    sync_directory(fd);
  }

}  // namespace file_transfer
