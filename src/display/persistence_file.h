#pragma once
// The file in which a settings manager keeps what it must undo, so that a
// configuration applied before a crash can still be reverted after a restart.
// Nothing on this platform writes it: it has no settings manager.

#include <filesystem>
#include <optional>
#include <string>

namespace display_device {

  class persistence_file {
  public:
    explicit persistence_file(std::filesystem::path path);

    // Replaces the file crash-safely: a reader sees the old state or the new one.
    bool store(const std::string &state) const;

    // Empty when there is no file.
    std::optional<std::string> load() const;

    // True when no file remains.
    bool clear() const;

    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
  };

}  // namespace display_device
