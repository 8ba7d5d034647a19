#pragma once
// The file-system layer under every transfer store: directories reached only
// through open descriptors, one component at a time and never through a
// symbolic link; durable writes by temporary name, flush, rename and
// directory flush; bounded reads and bounded listings. Every failure throws
// std::runtime_error with a fixed text that reaches the client word for word.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace file_transfer {

  inline constexpr std::size_t state_file_limit = 65536;
  inline constexpr std::size_t most_directory_names = 16384;
  inline constexpr std::size_t most_listing_entries = 4096;

  // One open transfer file; closes its descriptor when destroyed.
  struct journal_file {
    int fd = -1;
    explicit journal_file(int descriptor) noexcept: fd(descriptor) {}
    journal_file(const journal_file &) = delete;
    journal_file &operator=(const journal_file &) = delete;
    ~journal_file();
  };
  using file_ptr = std::unique_ptr<journal_file>;

  // One open directory of a transfer store and the absolute path it was reached by.
  struct directory_handle {
    std::filesystem::path path;
    int fd = -1;

    directory_handle(std::filesystem::path absolute, int descriptor) noexcept: path(std::move(absolute)), fd(descriptor) {}
    directory_handle(const directory_handle &) = delete;
    directory_handle &operator=(const directory_handle &) = delete;
    ~directory_handle();

    std::string path_text() const { return path.string(); }

    // The file holds exactly the content afterwards, durably: a crash at any
    // point leaves the old or the new content under the name.
    void write_durably(std::string_view name, std::string_view content) const;

    // Appends {"name","path","kind","bytes","version"} entries in name order
    // (depth first when recursive); unsafe, private and unopenable entries are
    // only counted in `skipped`.
    void list_entries(std::string_view prefix, nlohmann::json &entries, bool recursive, std::uint64_t &skipped) const;
  };
  using directory_ptr = std::unique_ptr<directory_handle>;
  // The root's retained copy first, the addressed directory last.
  using directory_chain = std::vector<directory_ptr>;

  // Directories.
  directory_ptr open_root_directory(const std::filesystem::path &absolute);
  directory_ptr open_child_directory(const directory_handle &parent, std::string_view name, bool create);
  directory_ptr retain_directory(const directory_handle &directory);
  directory_chain open_directory_chain(const directory_handle &root, std::string_view relative);
  std::string directory_identity(int directory_fd);
  void sync_directory(int directory_fd);
  bool entry_exists(int directory_fd, std::string_view name) noexcept;
  void remove_entry(int directory_fd, std::string_view name);
  // False when the target name exists already; both stay untouched then.
  bool hard_link_no_replace(const directory_handle &from, std::string_view from_name, const directory_handle &to,
                            std::string_view to_name);
  std::vector<std::string> list_names(int directory_fd);

  // Files.
  file_ptr open_transfer_file(const directory_handle &directory, std::string_view name, bool create, bool writable);
  std::uint64_t regular_file_size(int fd);
  std::string file_identity(int fd);
  std::string file_revision(int fd);
  // {"identity","bytes","sha256"}, or null when no entry of the name exists.
  nlohmann::json file_fingerprint(const directory_handle &directory, std::string_view name);
  std::size_t read_some(journal_file &file, void *buffer, std::size_t capacity);
  void write_all(journal_file &file, std::string_view bytes);
  void truncate_at(journal_file &file, std::uint64_t offset);
  void sync_file(int fd);
  std::string sha256_file(journal_file &file);
  std::string read_bounded(const directory_handle &directory, std::string_view name, std::size_t limit);

  // The two renames that publication and folder reservation rely on, as one
  // seam so tests can stand in for a kernel or file system without them.
  // Each returns 0 or -1 with errno set, as the system call does.
  struct rename_calls {
    int (*no_replace)(int from_dir, const char *from, int to_dir, const char *to);
    int (*exchange)(int from_dir, const char *from, int to_dir, const char *to);
  };
  rename_calls &renames();

}  // namespace file_transfer
