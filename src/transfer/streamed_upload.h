#pragma once
// One streamed one-shot upload: a private staging file that the body is
// written to and hashed in the same pass, published under the requested name
// (or its first free numbered variant) without ever replacing a file.

#include "transfer/transfer_digest.h"
#include "transfer/transfer_fs.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace file_transfer {

  // Names of the staging files that uploads of this process are writing, so
  // that the journal's clean-up of crash leftovers never takes a live one.
  class staging_registry {
  public:
    void add(const std::string &name);
    void remove(const std::string &name);
    bool contains(const std::string &name);
    std::size_t size();

  private:
    std::mutex mutex_;
    std::set<std::string> names_;
  };

  struct streamed_upload {
    std::filesystem::path destination;
    std::filesystem::path staging_path;  // empty once the staging name is gone
    std::string name;
    std::string expected_sha256;  // empty when the client gave none
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    std::optional<sha256_stream> digest;
    std::shared_ptr<journal_file> journal_lock;  // keeps the journal's file lock held
    int fd = -1;
    std::shared_ptr<staging_registry> registry;  // where the staging name is registered

    streamed_upload() = default;
    streamed_upload(const streamed_upload &) = delete;
    streamed_upload &operator=(const streamed_upload &) = delete;
    // Closes the descriptor and removes a staging file that was not published.
    ~streamed_upload();
  };

  // The staging file ".upload-" + 32 hex digits in the staging directory (the
  // destination when empty), open for writing, with its digest started.
  std::unique_ptr<streamed_upload> create_upload_file(std::filesystem::path destination, const std::string &name,
                                                      std::uint64_t declared, const std::string &expected_sha256,
                                                      const std::filesystem::path &staging_directory,
                                                      std::shared_ptr<journal_file> journal_lock);

  // Appends one piece and feeds the digest; throws "Upload exceeded declared
  // size", "Cannot write upload; check destination space and permissions" or
  // "Cannot verify upload checksum".
  void write_upload_piece(streamed_upload &upload, const char *data, std::size_t length);

  // Verifies length and digest, flushes, publishes without replacing and
  // returns {"bytes","dir","protocol","saved_as","sha256","status"}.
  nlohmann::json finish_streamed_upload(streamed_upload &upload);

}  // namespace file_transfer
