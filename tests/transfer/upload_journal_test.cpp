// The upload journal's store: its layout, what it refuses to adopt, one
// owning process, crash leftovers, expiry, and streamed uploads that outlive
// a reset.
#include "transfer_fixture.h"

#include "transfer/streamed_upload.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace transfer_test;

namespace {

  // Returns the error text of a failed open, or an empty string on success. It takes the journal's
  // mutex itself, so the caller should not hold it, and resets the journal under that same lock
  // after a failure.
  std::string open_error(file_transfer::upload_journal &journal, const fs::path &uploads) {
    std::lock_guard lock(journal.mutex);
    try {
      journal.open(uploads.string());
      return {};
    }
    catch (const std::exception &error) {
      journal.reset();
      return error.what();
    }
  }

  // Builds a record that agrees with itself, with offset 0 in a file of 3 bytes. The changes then
  // overwrite or add fields by key, so a case names just what differs. The id has to match the
  // name of the file the record is written to.
  nlohmann::json stored_record(const std::string &id, nlohmann::json changes = nlohmann::json::object()) {
    nlohmann::json record = {{"id", id},         {"owner", "o"},        {"request_id", "r"},
                             {"name", "a.txt"},  {"bytes", 3},          {"offset", 0},
                             {"sha256", std::string(64, '0')}, {"state", "uploading"}, {"touched", 100}};
    for (auto &[key, value] : changes.items()) {
      record[key] = value;
    }
    return record;
  }

  // Keeps the permission, set-id and sticky bits and drops the file type. If the path can't be
  // read, status stays zeroed and the result is 0, so a comparison with 0700 or 0600 fails.
  mode_t mode_of(const fs::path &path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }

}  // namespace

TEST(UploadJournal, OpensIntoAPrivateMarkedDirectory) {
  upload_fixture f;
  EXPECT_EQ(open_error(f.journal, f.uploads), "");
  EXPECT_EQ(mode_of(f.state), 0700u);
  EXPECT_EQ(mode_of(f.state / "store.lock"), 0600u);
  // The marker is compared whole and has no line end; the next test expects the same text with a
  // newline to be refused.
  EXPECT_EQ(read_file(f.state / "format.json"), "quillmere-transfer-journal-1");
  EXPECT_EQ(names_in(f.state), (std::set<std::string> {"format.json", "store.lock"}));
  EXPECT_EQ(open_error(f.journal, f.uploads), "");

  // A directory opened by someone with a looser mask is made private again.
  f.journal.reset();
  fs::permissions(f.state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  EXPECT_EQ(open_error(f.journal, f.uploads), "");
  EXPECT_EQ(mode_of(f.state), 0700u);
}

TEST(UploadJournal, ForeignOrBrokenStateIsRefusedAndLeftUntouched) {
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
    {{{"notes.txt", "mine"}}, "Unrecognized transfer journal directory"},
    {{{"format.json.new", "something else"}}, "Unrecognized transfer journal marker"},
    {{{"format.json", "quillmere-transfer-journal-1\n"}}, "Unsupported transfer journal format"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    upload_fixture f;
    for (const auto &[name, content] : c.files) {
      write_file(f.state / name, content);
    }
    // Taken before the open, so a store.lock or marker left behind by a refused open would show
    // up. Names are compared, not contents.
    auto before = names_in(f.state);
    EXPECT_EQ(open_error(f.journal, f.uploads), c.error);
    EXPECT_EQ(names_in(f.state), before);
  }
}

TEST(UploadJournal, InvalidRecordsFailTheOpen) {
  auto id = std::string(32, 'a');
  // Two messages split the cases. A mismatched id, a misfit field or an offset past the size (4 of
  // 3 bytes) gives the record error; a size of 2^53, a time of 2^62 or an unknown state gives the
  // bounds error. The first case fails because its id of b's sits in a file named with a's.
  const std::pair<nlohmann::json, std::string> cases[] = {
    {stored_record(std::string(32, 'b')), "Invalid transfer journal record"},
    {stored_record(id, {{"offset", 4}}), "Invalid transfer journal record"},
    {stored_record(id, {{"name", "aux.txt"}}), "Invalid transfer journal record"},
    {stored_record(id, {{"touched", 1.5}}), "Invalid transfer journal record"},
    {stored_record(id, {{"request_id", ""}}), "Invalid transfer journal record"},
    {stored_record(id, {{"bytes", 9007199254740992ULL}}), "Invalid transfer journal bounds or state"},
    {stored_record(id, {{"touched", std::int64_t {1} << 62}}), "Invalid transfer journal bounds or state"},
    {stored_record(id, {{"state", "lost"}}), "Invalid transfer journal bounds or state"},
  };
  for (const auto &[record, error] : cases) {
    SCOPED_TRACE(record.dump());
    upload_fixture f;
    // The first open lays down the marker, without which a directory holding files is refused for
    // another reason. After the reset, the next open reads the planted record.
    ASSERT_EQ(open_error(f.journal, f.uploads), "");
    f.journal.reset();
    write_file(f.state / (id + ".json"), record.dump());
    EXPECT_EQ(open_error(f.journal, f.uploads), error);
  }
}

TEST(UploadJournal, ASecondProcessIsRefusedWhileTheFirstHoldsIt) {
  upload_fixture f;
  ASSERT_EQ(open_error(f.journal, f.uploads), "");
  // The child reports through its exit code, since a failed expectation there would not reach the
  // parent's results. Leaving by _exit skips destructors, so the child's copy of the fixture
  // cleans nothing up under the parent.
  auto child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    file_transfer::upload_journal other;
    ::_exit(open_error(other, f.uploads) == "Another Host owns this transfer journal" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails here
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The first goes on working.
  EXPECT_EQ(f.client.create(upload_client::file_body("r", "a.txt", "abc")).status, 200);
}

TEST(UploadJournal, CrashLeftoversAreRemovedAtTheNextOpen) {
  upload_fixture f;
  ASSERT_EQ(f.client.create(upload_client::file_body("r", "kept.txt", "abc")).status, 200);
  auto kept = *f.journal.records.begin();
  f.journal.reset();
  auto orphan = std::string(32, '1');
  for (const auto &name : {orphan + ".part", orphan + ".json.new", orphan + ".check", ".upload-" + std::string(32, '2')}) {
    write_file(f.state / name, "leftover");
  }
  auto key = "group-" + std::string(64, '3');
  write_file(f.state / (key + ".stage") / ".quillmere-folder-id", key);
  // A crash while a staging folder's marker was being written leaves only its temporary file.
  auto unmarked = "group-" + std::string(64, '4') + ".stage";
  write_file(f.state / unmarked / ".quillmere-folder-id.new", "group-");
  write_file(f.state / "unrelated.txt", "not ours, left alone");
  ASSERT_EQ(open_error(f.journal, f.uploads), "");
  EXPECT_EQ(names_in(f.state),
            (std::set<std::string> {"format.json", "store.lock", kept.first + ".json", kept.first + ".part", "unrelated.txt"}));

  // A staging folder that still holds files is not ours to empty.
  f.journal.reset();
  write_file(f.state / (key + ".stage") / ".quillmere-folder-id", key);
  // One file beside the marker is enough to fail the whole open; the folder is not just skipped.
  write_file(f.state / (key + ".stage") / "photo.jpg", "x");
  EXPECT_EQ(open_error(f.journal, f.uploads), "Cannot remove empty staging folder");
}

TEST(UploadJournal, RecordsExpireAfterSevenIdleDays) {
  upload_fixture f;
  auto now = file_transfer::now_seconds();
  auto stays = std::string(32, 'a');
  auto goes = std::string(32, 'b');
  ASSERT_EQ(open_error(f.journal, f.uploads), "");
  f.journal.reset();
  // Seven days are 7 * 86400 = 604800 seconds. A record idle for one second less stays and one
  // idle for exactly that long goes, so the limit itself counts as expired.
  write_file(f.state / (stays + ".json"), stored_record(stays, {{"state", "complete"}, {"touched", now - 604799}}).dump());
  write_file(f.state / (goes + ".json"), stored_record(goes, {{"state", "complete"}, {"touched", now - 604800}, {"owner", "x"}}).dump());
  for (const char *suffix : {".part", ".swap", ".old", ".failed"}) {
    write_file(f.state / (goes + suffix), "data");
  }
  // Folder journals go once no record names their group any more.
  auto used = "group-" + std::string(64, 'c') + ".json";
  auto unused = "group-" + std::string(64, 'd') + ".json";
  auto timeless = "group-" + std::string(64, 'e') + ".json";
  write_file(f.state / used, nlohmann::json({{"owner", "o"}, {"group", "g"}, {"touched", 0}}).dump());
  write_file(f.state / unused, nlohmann::json({{"owner", "o"}, {"group", "h"}, {"touched", 0}}).dump());
  // Without a touched time it is kept, although no record names group "i".
  write_file(f.state / timeless, nlohmann::json({{"owner", "o"}, {"group", "i"}}).dump());
  // Replaces the record written above with one that names group "g". That keeps the first folder
  // journal, even with its touched time of 0.
  auto record = stored_record(stays, {{"state", "complete"}, {"touched", now - 604799}, {"group_id", "g"}});
  write_file(f.state / (stays + ".json"), record.dump());

  std::lock_guard lock(f.journal.mutex);
  f.journal.open(f.uploads.string());
  f.journal.expire(now);
  EXPECT_EQ(names_in(f.state), (std::set<std::string> {"format.json", "store.lock", stays + ".json", used, timeless}));
  EXPECT_EQ(f.journal.records.count(goes), 0u);
}

// A streamed upload holds a share of the journal's file lock. A reset while
// it runs must neither make the next open collide with that lock nor let the
// open's clean-up take the upload's live staging file.
TEST(UploadJournal, AStreamedUploadOutlivesAReset) {
  upload_fixture f;
  std::unique_ptr<file_transfer::streamed_upload> upload;
  {
    std::lock_guard lock(f.journal.mutex);
    // The test owns the upload, so it lives on past the reset that follows under the same lock.
    upload = f.journal.start_streamed_upload(f.uploads.string(), "movie.mkv", 6, "");
    f.journal.reset();
  }
  auto staging = upload->staging_path;
  ASSERT_TRUE(fs::exists(staging));
  file_transfer::write_upload_piece(*upload, "abc", 3);

  // Creating an upload opens the journal again, so its clean-up runs while the staging file is
  // live and half written.
  EXPECT_EQ(f.client.create(upload_client::file_body("r", "other.txt", "x")).status, 200);
  EXPECT_TRUE(fs::exists(staging));
  file_transfer::write_upload_piece(*upload, "def", 3);
  auto finished = file_transfer::finish_streamed_upload(*upload);
  EXPECT_EQ(finished.at("saved_as"), "movie.mkv");
  EXPECT_EQ(read_file(f.uploads / "movie.mkv"), "abcdef");
  // Dropping the upload gives back its share while the journal, opened again by the create above,
  // still has to hold the lock.
  upload.reset();

  // The lock is still this process's own after the upload let go of its share.
  auto child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    file_transfer::upload_journal other;
    ::_exit(open_error(other, f.uploads) == "Another Host owns this transfer journal" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
