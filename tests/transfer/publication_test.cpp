// Publication never replaces a file the client did not review, and every
// interrupted publication or replacement is finished or undone by settling.
#include "transfer_fixture.h"

#include "transfer/transfer_fs.h"

#include <unistd.h>

using namespace transfer_test;

namespace {

  // Opens its own root handle and fingerprints the file as it is now, so a test must call this
  // before it changes the file whose reviewed state it wants.
  nlohmann::json fingerprint_of(const fs::path &directory, const std::string &name) {
    auto handle = file_transfer::open_root_directory(fs::canonical(directory));
    return file_transfer::file_fingerprint(*handle, name);
  }

  // Builds a create body in which expected is the fingerprint the client claims to have reviewed.
  // A null expected says that the client saw no file under that name.
  nlohmann::json reviewed_body(const std::string &request_id, const std::string &name, const std::string &content, const std::string &policy,
                               nlohmann::json expected) {
    auto body = upload_client::file_body(request_id, name, content);
    body["conflict"] = policy;
    body["expected"] = std::move(expected);
    return body;
  }

}  // namespace

TEST(Publication, KeepBothTakesTheFirstFreeNumberedName) {
  upload_fixture f;
  // The number goes before the last extension only, so report.tar.gz leads to report.tar (1).gz.
  // That name is taken too, which leaves number 2.
  write_file(f.uploads / "report.tar.gz", "one");
  write_file(f.uploads / "report.tar (1).gz", "two");
  auto reply = f.client.upload(upload_client::file_body("r", "report.tar.gz", "three"), "three");
  EXPECT_EQ(reply.body.at("saved_as"), "report.tar (2).gz");
  EXPECT_EQ(read_file(f.uploads / "report.tar (2).gz"), "three");
  EXPECT_EQ(read_file(f.uploads / "report.tar.gz"), "one");

  auto first = f.client.upload(upload_client::file_body("n1", "notes", "first"), "first");
  // Without an extension the number goes at the end of the name.
  auto second = f.client.upload(upload_client::file_body("n2", "notes", "second"), "second");
  EXPECT_EQ(first.body.at("saved_as"), "notes");
  EXPECT_EQ(second.body.at("saved_as"), "notes (1)");
  EXPECT_EQ(read_file(f.uploads / "notes"), "first");
}

TEST(Publication, ReplaceSwapsInTheUploadAndKeepsTheOldFileAsBackup) {
  upload_fixture f;
  write_file(f.uploads / "a.txt", "old content");
  auto reply = f.client.upload(reviewed_body("r", "a.txt", "new content", "replace", fingerprint_of(f.uploads, "a.txt")), "new content");
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body.at("saved_as"), "a.txt");
  EXPECT_EQ(read_file(f.uploads / "a.txt"), "new content");
  auto id = reply.body.at("id").get<std::string>();
  // The replaced file ends up in the state directory under the transfer's id, so the backup does
  // not appear among the user's uploads.
  EXPECT_EQ(read_file(f.state / (id + ".swap")), "old content");
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state", "a.txt"}));
}

TEST(Publication, ADestinationChangedSinceReviewIsNeverReplacedOrSkipped) {
  upload_fixture f;
  write_file(f.uploads / "a.txt", "reviewed");
  auto expected = fingerprint_of(f.uploads, "a.txt");
  // The destination still matches the review here, so the create is accepted. The file changes
  // only after all bytes have arrived, which leaves the comparison made by complete to notice it.
  auto id = f.client.create(reviewed_body("r", "a.txt", "mine", "replace", expected)).body.at("id").get<std::string>();
  ASSERT_EQ(f.client.send("chunk", id, "mine", 0).status, 200);
  write_file(f.uploads / "a.txt", "changed by someone");
  auto refused = f.client.send("complete", id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), "Destination changed since review; review again before replacing");
  // The refusal does not end the transfer: the record stays in uploading and does not become
  // failed.
  EXPECT_EQ(f.client.send("status", id).body.at("state"), "uploading");
  EXPECT_EQ(read_file(f.uploads / "a.txt"), "changed by someone");

  // At creation the reviewed fingerprint is compared as well.
  auto stale = f.client.create(reviewed_body("s", "a.txt", "x", "skip", expected));
  EXPECT_EQ(error_of(stale), "Destination changed since review");
}

TEST(Publication, SkipDropsTheUploadWhenTheReviewedFileIsThere) {
  upload_fixture f;
  write_file(f.uploads / "a.txt", "keep me");
  // The reviewed file is still in place, so the create already ends the transfer as skipped and
  // leaves no part file.
  auto at_creation = f.client.create(reviewed_body("s1", "a.txt", "other", "skip", fingerprint_of(f.uploads, "a.txt")));
  EXPECT_EQ(at_creation.body.at("state"), "skipped");
  EXPECT_FALSE(fs::exists(f.state / (at_creation.body.at("id").get<std::string>() + ".part")));

  // The null fingerprint records that b.txt did not exist at review. A file appearing there later
  // counts as a change, so complete refuses instead of quietly skipping.
  auto id = f.client.create(reviewed_body("s2", "b.txt", "data", "skip", nullptr)).body.at("id").get<std::string>();
  ASSERT_EQ(f.client.send("chunk", id, "data", 0).status, 200);
  write_file(f.uploads / "b.txt", "appeared");
  EXPECT_EQ(error_of(f.client.send("complete", id)), "Destination changed since review; review again before replacing");
  EXPECT_EQ(read_file(f.uploads / "a.txt"), "keep me");
}

// The settling of every interruption, as the journal would hold it on disk.
class Settling: public ::testing::Test {
protected:
  // The order of these members matters, because the paths below are built from f and id while the
  // object is constructed.
  upload_fixture f;
  std::string id = std::string(31, '0') + "1";
  std::string content = "uploaded bytes";
  fs::path part = f.state / (id + ".part");
  fs::path swap = f.state / (id + ".swap");
  fs::path target = f.uploads / "a.txt";

  void SetUp() override {
    // Opens the journal once so that its directory and marker exist.
    ASSERT_EQ(f.client.send("status", std::string(32, 'f')).status, 404);
    // The part file holds the full content, in agreement with the offset and digest that save puts
    // into the record.
    write_file(part, content);
  }

  // Writes a journal record directly to disk, as an interrupted host would have left it. Files
  // needed in a particular state, and fingerprints taken from them, must be prepared before the
  // next request, since that request acts on the record.
  void save(const std::string &state, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json record = {
      {"id", id}, {"owner", f.client.owner()}, {"request_id", "r"}, {"name", "a.txt"}, {"bytes", content.size()},
      {"offset", content.size()}, {"sha256", digest_of(content)}, {"state", state}, {"touched", 1}, {"kind", "file"},
      {"group_id", ""}, {"group_name", ""}, {"relative_path", ""}, {"dir", fs::canonical(f.uploads).string()},
      {"conflict", "keep-both"}, {"expected", nullptr},
    };
    // The current time replaces the 1 above, which would make the record look decades old.
    record["touched"] = static_cast<std::int64_t>(::time(nullptr));
    // Extra fields are applied last, so they can override defaults such as conflict and expected
    // as well as add planned, backup or saved_as.
    for (auto &[key, value] : extra.items()) {
      record[key] = value;
    }
    write_file(f.state / (id + ".json"), record.dump());
    // Without the reset the open journal could go on from what it already knows; after it, the
    // next request has to start from the files on disk.
    f.journal.reset();
  }

  // A plain status request is enough to trigger settling, so the tests see recovery happen without
  // the client asking for complete again.
  file_transfer::transfer_reply settle() { return f.client.send("status", id); }

  // The fields a record carries while a replacement is under way. The backup is a bare name in the
  // state directory, not a path.
  nlohmann::json replacing(const nlohmann::json &expected) {
    return {{"conflict", "replace"}, {"expected", expected}, {"planned", "a.txt"}, {"backup", id + ".swap"}};
  }
};

TEST_F(Settling, PublishingBeforeTheLinkLinksAndCompletes) {
  save("publishing", {{"planned", "a.txt"}});
  auto reply = settle();
  EXPECT_EQ(reply.body.at("state"), "complete");
  EXPECT_EQ(read_file(target), content);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Settling, PublishingWhoseNameWasTakenKeepsEverythingForRecovery) {
  // The target is a separate file and not a link to the part file, so it cannot be taken for this
  // upload's own finished publication.
  write_file(target, "someone else's");
  save("publishing", {{"planned", "a.txt"}});
  auto reply = settle();
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(error_of(reply), "Transfer storage unavailable: Publication destination changed; preserve the journal for recovery");
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_TRUE(fs::exists(part));
  // The record must stay in publishing: together with the kept part file it is what a later
  // recovery needs.
  EXPECT_EQ(nlohmann::json::parse(read_file(f.state / (id + ".json"))).at("state"), "publishing");
}

TEST_F(Settling, ALinkMadeBeforeCompleteWasSavedCompletesWithoutASecondFile) {
  // Both names now refer to one file, which is the state after the link was made but before the
  // record could say so. Publishing again would produce a numbered second copy.
  fs::create_hard_link(part, target);
  save("publishing", {{"planned", "a.txt"}});
  EXPECT_EQ(settle().body.at("saved_as"), "a.txt");
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state", "a.txt"}));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Settling, ACompleteRecordLosesItsLeftoverPartFile) {
  // Removing the part name only drops one of two links, so the published content remains.
  fs::create_hard_link(part, target);
  save("complete", {{"saved_as", "a.txt"}});
  EXPECT_EQ(settle().body.at("state"), "complete");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_file(target), content);
}

TEST_F(Settling, AStraySwapLinkIsReusedByTheNextComplete) {
  write_file(target, "old");
  auto expected = fingerprint_of(f.uploads, "a.txt");
  // The swap link already exists while the record still says uploading: the host stopped between
  // making the link and saving the replacing state.
  fs::create_hard_link(part, swap);
  save("uploading", {{"conflict", "replace"}, {"expected", expected}});
  EXPECT_EQ(settle().body.at("state"), "uploading");
  auto completed = f.client.send("complete", id);
  EXPECT_EQ(completed.body.at("state"), "complete") << completed.body.dump();
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(read_file(swap), "old");
}

TEST_F(Settling, ReplacingBeforeTheExchangeExchangesAndChecks) {
  write_file(target, "old");
  auto expected = fingerprint_of(f.uploads, "a.txt");
  // The swap name holds the upload and the target still holds the reviewed file, so the exchange
  // has yet to happen.
  fs::create_hard_link(part, swap);
  save("replacing", replacing(expected));
  EXPECT_EQ(settle().body.at("state"), "complete");
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(read_file(swap), "old");
}

TEST_F(Settling, AnExchangeAlreadyDoneIsNotRepeated) {
  // Here the exchange is over: the old file sits under the swap name and the target is the upload.
  // The fingerprint is taken from the swap file because the reviewed file now lives there. A
  // second exchange would put the old content back.
  write_file(swap, "old");
  auto expected = fingerprint_of(f.state, id + ".swap");
  fs::create_hard_link(part, target);
  save("replacing", replacing(expected));
  EXPECT_EQ(settle().body.at("state"), "complete");
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(read_file(swap), "old");
}

TEST_F(Settling, AnInterruptedRestoreLeavesTheOtherFileInPlace) {
  // The exchange found an unreviewed file and swapped it back; then the host stopped.
  write_file(f.uploads / "reviewed-then-gone", "old");
  auto expected = fingerprint_of(f.uploads, "reviewed-then-gone");
  write_file(target, "third party");
  fs::create_hard_link(part, swap);
  save("replacing", replacing(expected));
  auto reply = settle();
  EXPECT_EQ(error_of(reply), "Transfer storage unavailable: Replacement target changed; previous data is preserved");
  EXPECT_EQ(read_file(target), "third party");
  EXPECT_EQ(read_file(swap), content);
}

namespace {
  // A copy of the call table, used both to forward to the real exchange and to restore the table
  // after the test.
  file_transfer::rename_calls real_renames = file_transfer::renames();
  fs::path raced_target;

  // Another program replaces the destination just before the exchange.
  int exchange_after_a_race(int from_dir, const char *from, int to_dir, const char *to) {
    if (!raced_target.empty()) {
      // Removing the file first makes the raced one a new file instead of an overwrite of the old
      // one in place.
      fs::remove(raced_target);
      write_file(raced_target, "raced in");
      // Clearing the path makes the race happen once. The exchange that puts the file back also
      // comes through here and must run undisturbed.
      raced_target.clear();
    }
    return real_renames.exchange(from_dir, from, to_dir, to);
  }
}  // namespace

TEST_F(Settling, ADestinationReplacedJustBeforeTheExchangeIsPutBack) {
  write_file(target, "old");
  fs::create_hard_link(part, swap);
  save("replacing", replacing(fingerprint_of(f.uploads, "a.txt")));
  // Set only after the record holds the fingerprint of the old file, so that the raced file
  // differs from what was reviewed.
  raced_target = target;
  file_transfer::renames().exchange = exchange_after_a_race;
  auto reply = settle();
  // The table is shared by the whole process, so it is restored before the next request and before
  // other tests run.
  file_transfer::renames() = real_renames;
  EXPECT_EQ(error_of(reply), "Transfer storage unavailable: Destination changed during replacement; previous file restored");
  // The first exchange moves the raced file to the swap name and the upload to the target. The
  // raced file does not match the review, so a second exchange returns both to where they were.
  EXPECT_EQ(read_file(target), "raced in");
  EXPECT_EQ(read_file(swap), content);
  // The failed state is final for settling: a further status request does not try the exchange
  // again.
  EXPECT_EQ(f.client.send("status", id).body.at("state"), "failed");
}
