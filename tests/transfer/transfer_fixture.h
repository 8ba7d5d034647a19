#pragma once
// What the transfer tests share: a private upload directory with its journal,
// files made and read by path, and a client of the upload operations that
// speaks in the protocol's own requests.

#include "transfer/transfer_digest.h"
#include "transfer/upload_journal.h"
#include "transfer/upload_operations.h"

#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace transfer_test {

  namespace fs = std::filesystem;

  inline void write_file(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Entry names of a directory, sorted.
  inline std::set<std::string> names_in(const fs::path &directory) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  inline std::string digest_of(const std::string &content) {
    return file_transfer::sha256_text(content);
  }

  inline std::string error_of(const file_transfer::transfer_reply &reply) {
    return reply.body.value("error", std::string());
  }

  // Deterministic content of any size.
  inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto &byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }

  // One client of the upload operations against one journal.
  class upload_client {
  public:
    upload_client(file_transfer::upload_journal &journal, fs::path upload_directory, std::string owner = std::string(64, 'a')):
        journal_(journal), directory_(std::move(upload_directory)), owner_(std::move(owner)) {}

    file_transfer::transfer_reply send(const std::string &action, const std::string &id = {}, const std::string &body = {},
                                       std::uint64_t offset = 0, std::uint64_t max_bytes = 0) {
      return file_transfer::handle_upload_request(journal_, owner_, {action, id, body, offset, false}, directory_.string(), max_bytes);
    }

    file_transfer::transfer_reply create(nlohmann::json body, std::uint64_t max_bytes = 0) {
      return send("create", {}, body.dump(), 0, max_bytes);
    }

    // A create body for a single file of this content.
    static nlohmann::json file_body(const std::string &request_id, const std::string &name, const std::string &content) {
      return {{"request_id", request_id}, {"name", name}, {"bytes", content.size()}, {"sha256", digest_of(content)}};
    }

    // Create, every chunk and complete; returns the complete reply.
    file_transfer::transfer_reply upload(nlohmann::json body, const std::string &content, std::size_t chunk = 1048576) {
      auto created = create(body);
      EXPECT_EQ(created.status, 200) << created.body.dump();
      auto id = created.body.value("id", std::string());
      for (std::size_t at = 0; at < content.size(); at += chunk) {
        auto piece = content.substr(at, chunk);
        auto written = send("chunk", id, piece, at);
        EXPECT_EQ(written.status, 200) << written.body.dump();
      }
      return send("complete", id);
    }

    const std::string &owner() const { return owner_; }

  private:
    file_transfer::upload_journal &journal_;
    fs::path directory_;
    std::string owner_;
  };

  // A fresh upload directory and its journal.
  struct upload_fixture {
    test_support::temp_directory directory {"transfer-test"};
    fs::path uploads = directory / "uploads";
    fs::path state = uploads / ".quillmere-transfer-state";
    file_transfer::upload_journal journal;
    upload_client client {journal, uploads};

    upload_fixture() { fs::create_directories(uploads); }
  };

}  // namespace transfer_test
