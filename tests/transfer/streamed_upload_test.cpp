// Streamed one-shot uploads: hashed while written, published under the
// first free name without replacing anything, and no staging file left.
#include "transfer_fixture.h"

#include "transfer/streamed_upload.h"

#include <cerrno>
#include <stdexcept>

using namespace transfer_test;

namespace {

  struct streamed_fixture: upload_fixture {
    // The journal's mutex is held only while the upload is started. Writing the pieces and
    // finishing run after the lock is released.
    std::unique_ptr<file_transfer::streamed_upload> start(const std::string &name, std::uint64_t declared, const std::string &sha = {}) {
      std::lock_guard lock(journal.mutex);
      return journal.start_streamed_upload(uploads.string(), name, declared, sha);
    }

    // The declared size always equals the content, so these uploads can only fail over the digest
    // or the name. The upload object is destroyed on return and also when finishing throws.
    nlohmann::json send(const std::string &name, const std::string &content, const std::string &sha = {}) {
      auto upload = start(name, content.size(), sha);
      file_transfer::write_upload_piece(*upload, content.data(), content.size());
      return file_transfer::finish_streamed_upload(*upload);
    }

    // Staging files are looked for in the state directory, where they are told from journal files
    // by their prefix.
    std::set<std::string> staging_files() {
      std::set<std::string> found;
      for (const auto &name : names_in(state)) {
        if (name.starts_with(".upload-")) {
          found.insert(name);
        }
      }
      return found;
    }
  };

  std::string failure_of(const std::function<void()> &action) {
    try {
      action();
      return {};
    }
    catch (const std::runtime_error &error) {
      return error.what();
    }
  }

  // Fails as a rename does on a file system that does not support the requested flags: -1 with
  // errno set to EINVAL.
  int no_rename_flags(int, const char *, int, const char *) {
    errno = EINVAL;
    return -1;
  }

}  // namespace

TEST(StreamedUploads, PublishesUnderTheFirstFreeName) {
  streamed_fixture f;
  auto empty = f.send("a.txt", "");
  // The whole object is compared, so an extra or missing field fails the test. The digest is
  // returned although the client sent none.
  EXPECT_EQ(empty, (nlohmann::json {{"bytes", 0}, {"dir", f.uploads.string()}, {"protocol", 1}, {"saved_as", "a.txt"},
                                    {"sha256", digest_of("")}, {"status", true}}));
  EXPECT_EQ(f.send("a.txt", "second").at("saved_as"), "a (1).txt");
  EXPECT_EQ(f.send("a.txt", "third", digest_of("third")).at("saved_as"), "a (2).txt");
  EXPECT_EQ(read_file(f.uploads / "a (2).txt"), "third");
  EXPECT_EQ(f.staging_files(), std::set<std::string> {});
}

TEST(StreamedUploads, FailuresLeaveNoFileUnderAnyName) {
  streamed_fixture f;
  EXPECT_EQ(failure_of([&] { f.send("a.txt", "body", digest_of("other")); }), "Upload checksum mismatch; source file may have changed");
  {
    // The inner scope ends the life of the upload object, which is what removes the staging file.
    auto upload = f.start("b.txt", 10);
    file_transfer::write_upload_piece(*upload, "12345", 5);
    // 5 + 6 = 11 bytes exceed the declared 10. The refused piece is not counted, so the upload
    // then ends as incomplete with 5 bytes.
    EXPECT_EQ(failure_of([&] { file_transfer::write_upload_piece(*upload, "123456", 6); }), "Upload exceeded declared size");
    EXPECT_EQ(failure_of([&] { file_transfer::finish_streamed_upload(*upload); }), "Incomplete upload");
    // A failed finish leaves the staging file in place for as long as the object lives.
    EXPECT_EQ(f.staging_files().size(), 1u);
  }
  EXPECT_EQ(f.staging_files(), std::set<std::string> {});
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state"}));
}

TEST(StreamedUploads, WithoutANoReplaceRenameAHardLinkPublishes) {
  streamed_fixture f;
  write_file(f.uploads / "a.txt", "existing");
  // A copy of the table is kept, since the next line changes the shared one for the whole process.
  auto real = file_transfer::renames();
  file_transfer::renames().no_replace = no_rename_flags;
  auto reply = f.send("a.txt", "linked");
  file_transfer::renames() = real;
  // The fallback must also treat a.txt as taken and go on to the next number, not overwrite it.
  EXPECT_EQ(reply.at("saved_as"), "a (1).txt");
  EXPECT_EQ(read_file(f.uploads / "a (1).txt"), "linked");
  EXPECT_EQ(read_file(f.uploads / "a.txt"), "existing");
  EXPECT_EQ(f.staging_files(), std::set<std::string> {});
}

TEST(StreamedUploads, TenThousandTakenNamesEndTheUpload) {
  streamed_fixture f;
  write_file(f.uploads / "n", "0");
  // The plain name and the numbers 1 to 9999 make 10000 taken names, so no candidate is left to
  // try.
  for (int n = 1; n <= 9999; ++n) {
    write_file(f.uploads / ("n (" + std::to_string(n) + ")"), "");
  }
  EXPECT_EQ(failure_of([&] { f.send("n", "data"); }), "Too many files with the same name");
  EXPECT_EQ(f.staging_files(), std::set<std::string> {});
}
