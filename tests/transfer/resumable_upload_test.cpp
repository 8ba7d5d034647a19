// Resumable uploads: every request may be repeated after a lost reply, and
// the upload directory only ever sees a complete, verified file.
#include "transfer_fixture.h"

#include <sys/stat.h>

using namespace transfer_test;

namespace {
  // An id of another owner and an id that never existed get this same text, so the reply does not
  // reveal which transfers exist.
  constexpr const char *missing = "Transfer session expired or is unavailable; check the destination before starting again";
}

TEST(ResumableUploads, ChunksCompleteAndRepeatsFindTheSameTransfer) {
  upload_fixture f;
  // Two full chunks of 1048576 bytes and a tail of 75712 make 2172864 bytes, so the test covers
  // both full chunks and a short last one.
  auto content = pattern(2 * 1048576 + 75712);
  auto body = upload_client::file_body("song-1", "song.flac", content);

  auto created = f.client.create(body);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  auto id = created.body.at("id").get<std::string>();
  EXPECT_EQ(created.body.at("state"), "uploading");
  // The lifetime is given in seconds: 604800 is seven days.
  EXPECT_EQ(created.body.at("expires_in"), 604800);
  EXPECT_EQ(created.body.at("chunk_bytes"), 1048576);
  // A client that lost the first reply can send the same create again and gets the existing
  // transfer, not a second one.
  EXPECT_EQ(f.client.create(body).body.at("id"), id);

  auto first = content.substr(0, 1048576);
  EXPECT_EQ(f.client.send("chunk", id, first, 0).body.at("offset"), 1048576);
  // A resend after a lost reply is acknowledged and not written again.
  auto resent = f.client.send("chunk", id, first, 0);
  EXPECT_EQ(resent.status, 200);
  EXPECT_EQ(resent.body.at("offset"), 1048576);
  // The size is still one chunk, which proves that the resend was not appended.
  EXPECT_EQ(fs::file_size(f.state / (id + ".part")), 1048576u);
  // This byte would end at 6, inside the acknowledged data. The resend above was accepted because
  // it ended exactly at the host's offset of 1048576; this one does not.
  EXPECT_EQ(error_of(f.client.send("chunk", id, "x", 5)), "Chunk offset does not match Host status");
  EXPECT_EQ(error_of(f.client.send("complete", id)), "Transfer is incomplete");
  EXPECT_EQ(f.client.send("chunk", id, content.substr(1048576, 1048576), 1048576).status, 200);
  // One byte too many would run past the declared size. The whole chunk is refused, and the
  // correct tail is then accepted at the same offset, so nothing of it was kept.
  EXPECT_EQ(error_of(f.client.send("chunk", id, content.substr(2097152) + "!", 2097152)), "Chunk offset does not match Host status");
  EXPECT_EQ(f.client.send("chunk", id, content.substr(2097152), 2097152).status, 200);

  auto completed = f.client.send("complete", id);
  ASSERT_EQ(completed.status, 200) << completed.body.dump();
  EXPECT_EQ(completed.body.at("state"), "complete");
  EXPECT_EQ(completed.body.at("saved_as"), "song.flac");
  EXPECT_EQ(read_file(f.uploads / "song.flac"), content);
  // The published file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(f.uploads / "song.flac").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(f.state / (id + ".part")));

  // Late repeats learn the outcome and change nothing.
  for (const char *action : {"complete", "cancel", "status"}) {
    // A late cancel is among the repeats: it reports the published name and does not take the file
    // back.
    auto again = f.client.send(action, id);
    EXPECT_EQ(again.status, 200) << action;
    EXPECT_EQ(again.body.at("saved_as"), "song.flac") << action;
  }
  // After completion a chunk is answered with the outcome, so its offset of 0 no longer matters.
  EXPECT_EQ(f.client.send("chunk", id, "late", 0).body.at("state"), "complete");
  EXPECT_EQ(f.client.create(body).body.at("id"), id);
  EXPECT_EQ(f.client.send("lookup", "song-1").body.at("id"), id);
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state", "song.flac"}));

  // Another owner sees nothing of it, whatever the id.
  upload_client stranger(f.journal, f.uploads, std::string(64, 'b'));
  // The stranger uses the same journal and the real id, so only the owner differs.
  EXPECT_EQ(error_of(stranger.send("status", id)), missing);
  EXPECT_EQ(error_of(stranger.send("status", std::string(32, '0'))), missing);
  EXPECT_EQ(error_of(stranger.send("lookup", "song-1")), missing);
}

TEST(ResumableUploads, ChangedMetadataUnderOneRequestIdIsRefused) {
  upload_fixture f;
  auto body = upload_client::file_body("one-id", "a.txt", "abc");
  ASSERT_EQ(f.client.create(body).status, 200);
  // Each case alters one field of the accepted body, so a refusal can be traced to that field
  // alone.
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::json>> {
         {"name", "b.txt"}, {"bytes", 4}, {"sha256", std::string(64, '0')}, {"conflict", "skip"}}) {
    auto changed = body;
    changed[key] = value;
    // A skip policy needs the expected key, even if it is null. Without it the create would be
    // refused with 400 for the missing review, before the changed metadata came into question.
    if (key == "conflict") {
      changed["expected"] = nullptr;
    }
    auto reply = f.client.create(changed);
    EXPECT_EQ(reply.status, 409) << key;
    EXPECT_EQ(error_of(reply), "Transfer request metadata changed") << key;
  }
}

TEST(ResumableUploads, CreateRefusals) {
  upload_fixture f;
  auto base = upload_client::file_body("req", "a.txt", "abc");
  // Gives the base body with the listed fields replaced or added; base itself stays unchanged, so
  // no case affects the next.
  auto with = [&](nlohmann::json changes) {
    auto body = base;
    for (auto &[key, value] : changes.items()) {
      body[key] = value;
    }
    return body.dump();
  };
  // The group has both of its fields but no relative path, which is the fault that its case tests.
  nlohmann::json group = {{"group_id", "grp"}, {"group_name", "Photos"}};
  // Each row starts from a valid body, apart from the first two, which are raw text. The second
  // has 5.0 as its byte count, since a number with a fraction part is not accepted as an integer.
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
    {"not json", 400, "Invalid transfer metadata"},
    {R"({"request_id":"r","name":"a.txt","bytes":5.0,"sha256":"00"})", 400, "Invalid transfer metadata"},
    {with({{"bytes", -1}}), 400, "Invalid transfer metadata"},
    {with({{"name", "aux.txt"}}), 400, "Invalid transfer metadata"},
    {with({{"sha256", "ABC"}}), 400, "Invalid transfer metadata"},
    {with({{"kind", "link"}}), 400, "Invalid transfer metadata"},
    {with({{"conflict", "merge"}}), 400, "Invalid conflict policy"},
    {with({{"conflict", "skip"}}), 400, "Review is required for skip/replace"},
    {with({{"relative_path", "x/a.txt"}}), 400, "Folder identity required"},
    {with({{"kind", "directory"}}), 400, "Folder identity required"},
    {with({{"group_id", "has space"}, {"group_name", "Photos"}}), 400, "Invalid folder identity"},
    {with({{"group_id", "grp"}}), 400, "Invalid folder identity"},
    {with({{"group_id", "grp"}, {"group_name", "con"}}), 400, "Invalid folder name"},
    {with(group), 400, "Relative filename required"},
    {with({{"group_id", "grp"}, {"group_name", "Photos"}, {"relative_path", "x/b.txt"}}), 400, "Relative filename mismatch"},
    {with({{"group_id", "grp"}, {"group_name", "Photos"}, {"name", "Photos"}, {"kind", "directory"}, {"bytes", 1}}), 400,
     "Invalid directory metadata"},
    {with({{"bytes", 9007199254740992ULL}}), 413, "File exceeds the exact protocol byte-counter range"},
    {with({{"name", ".quillmere-folder-id"}}), 400, "Unsafe or unsupported relative path"},
    {with({{"name", ".upload-x"}}), 400, "Unsafe or unsupported relative path"},
    {with({{"group_id", "grp"}, {"group_name", "Photos"}, {"relative_path", "x//a.txt"}, {"name", "a.txt"}}), 400,
     "Unsafe or unsupported relative path"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = f.client.send("create", {}, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(error_of(reply), c.error);
    // An error reply has exactly two members, so no transfer id or state comes with a refusal.
    EXPECT_EQ(reply.body.size(), 2u);
  }
  // Four bytes against a limit of three. The other creates pass a limit of 0 and are not refused
  // for their size, so 0 stands for no limit.
  auto limited = f.client.create(upload_client::file_body("big", "big.bin", "four"), 3);
  EXPECT_EQ(error_of(limited), "File exceeds the Host upload size limit");
  // A non-string "kind" is a reader error: the general failure path.
  auto typed = f.client.send("create", {}, with({{"kind", 5}}));
  EXPECT_EQ(typed.status, 507);
  EXPECT_TRUE(error_of(typed).starts_with("Transfer storage unavailable: ")) << error_of(typed);
  // None of the refusals may leave a file or folder behind in the upload directory.
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state"}));
}

TEST(ResumableUploads, ChunkBoundsAndEmptyFiles) {
  upload_fixture f;
  // The upload helper sends no chunk for empty content, so complete must work directly after
  // create.
  auto empty = f.client.upload(upload_client::file_body("empty", "empty.txt", ""), "");
  EXPECT_EQ(empty.body.at("state"), "complete");
  EXPECT_EQ(fs::file_size(f.uploads / "empty.txt"), 0u);

  // One byte more than a chunk may hold, so the same content serves to test the bound from both
  // sides.
  auto id = f.client.create(upload_client::file_body("big", "big.bin", pattern(1048577))).body.at("id").get<std::string>();
  EXPECT_EQ(error_of(f.client.send("chunk", id, pattern(1048577), 0)), "Invalid chunk size");
  EXPECT_EQ(error_of(f.client.send("chunk", id, "", 0)), "Invalid chunk size");
  // The two refused chunks did not move the offset, and a chunk of exactly the maximum size is
  // accepted.
  EXPECT_EQ(f.client.send("chunk", id, pattern(1048576), 0).status, 200);
  EXPECT_EQ(error_of(f.client.send("frobnicate", id)), "Unsupported transfer operation");
}

TEST(ResumableUploads, ChecksumMismatchFailsAndCancelEndsIt) {
  upload_fixture f;
  auto body = upload_client::file_body("bad", "bad.txt", "expected content");
  auto id = f.client.create(body).body.at("id").get<std::string>();
  // These 15 bytes and the one that follows add up to the declared 16, so only the digest can tell
  // that the content is wrong.
  ASSERT_EQ(f.client.send("chunk", id, "whatever conten", 0).status, 200);
  ASSERT_EQ(f.client.send("chunk", id, "t", 15).status, 200);
  auto completed = f.client.send("complete", id);
  EXPECT_EQ(completed.status, 500);
  EXPECT_EQ(error_of(completed), "Source checksum did not match");
  EXPECT_EQ(f.client.send("status", id).body.at("state"), "failed");
  EXPECT_FALSE(fs::exists(f.state / (id + ".part")));
  EXPECT_FALSE(fs::exists(f.uploads / "bad.txt"));
  // Offset 16 would be the right place to go on, so this refusal comes from the failed state and
  // not from the offset.
  EXPECT_EQ(error_of(f.client.send("chunk", id, "x", 16)), "Transfer is no longer writable");
  // Cancel can still move a failed transfer to canceled, and it stays closed to writing.
  EXPECT_EQ(f.client.send("cancel", id).body.at("state"), "canceled");
  EXPECT_EQ(error_of(f.client.send("complete", id)), "Transfer is no longer writable");
}

TEST(ResumableUploads, LostAcknowledgedDataIsNeverAcknowledgedAgain) {
  upload_fixture f;
  auto content = pattern(4000);
  auto id = f.client.create(upload_client::file_body("short", "short.bin", content)).body.at("id").get<std::string>();
  ASSERT_EQ(f.client.send("chunk", id, content.substr(0, 3000), 0).status, 200);
  // Shortens the part file behind the journal's back: the record acknowledges 3000 bytes but only
  // 1000 remain. Accepting the chunk at 3000 would leave a hole in the data.
  fs::resize_file(f.state / (id + ".part"), 1000);
  auto chunk = f.client.send("chunk", id, content.substr(3000), 3000);
  EXPECT_EQ(chunk.status, 507);
  EXPECT_EQ(error_of(chunk), "Transfer storage unavailable: Acknowledged transfer data is missing");
  // Completing cuts the part file back out to its offset with zeros: the digest tells.
  fs::resize_file(f.state / (id + ".part"), 1000);
  auto record = nlohmann::json::parse(read_file(f.state / (id + ".json")));
  // The record now claims all 4000 bytes, so complete gets past its check for missing data and
  // reaches the digest.
  record["offset"] = 4000;
  write_file(f.state / (id + ".json"), record.dump());
  // The edited record only counts once the journal reads it from disk again.
  f.journal.reset();
  EXPECT_EQ(error_of(f.client.send("complete", id)), "Source checksum did not match");
}

TEST(ResumableUploads, OneOwnerHasAtMostEightActiveTransfers) {
  upload_fixture f;
  for (int i = 0; i < 8; ++i) {
    // None of these transfers is completed, so all eight stay active.
    ASSERT_EQ(f.client.create(upload_client::file_body("r" + std::to_string(i), "f" + std::to_string(i), "x")).status, 200);
  }
  auto ninth = f.client.create(upload_client::file_body("r8", "f8", "x"));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(error_of(ninth), "Too many retained transfers");
  // The other owner uses the very request id and name just refused, which shows that the count is
  // kept per owner.
  upload_client other(f.journal, f.uploads, std::string(64, 'c'));
  EXPECT_EQ(other.create(upload_client::file_body("r8", "f8", "x")).status, 200);
}

TEST(ResumableUploads, ReservedBytesStayWithinTwiceTheLimit) {
  upload_fixture f;
  // With a limit of 100 the bound is 200. The first two reserve 60 + 100 = 160 bytes, so 41 more
  // would make 201 and is refused, while 40 makes exactly 200 and is allowed. The refused create
  // must not reserve anything, or the last one would fail.
  ASSERT_EQ(f.client.create(upload_client::file_body("one", "one", pattern(60)), 100).status, 200);
  ASSERT_EQ(f.client.create(upload_client::file_body("two", "two", pattern(100)), 100).status, 200);
  auto third = f.client.create(upload_client::file_body("three", "three", pattern(41)), 100);
  EXPECT_EQ(error_of(third), "Too many retained transfers");
  EXPECT_EQ(f.client.create(upload_client::file_body("four", "four", pattern(40)), 100).status, 200);
}

TEST(ResumableUploads, AnEmptyOwnerIsRefused) {
  upload_fixture f;
  upload_client anonymous(f.journal, f.uploads, "");
  auto reply = anonymous.create(upload_client::file_body("x", "x", "x"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(error_of(reply), "Paired certificate required");
}

TEST(ResumableUploads, CreatesStopBeforeTheJournalOutgrowsItsListingLimit) {
  upload_fixture f;
  ASSERT_EQ(f.client.create(upload_client::file_body("first", "first", "x")).status, 200);
  // format.json, store.lock, the first record and its part file: 4 entries.
  for (int i = 0; i < 16384 - 8 - 4; ++i) {
    // Together with the four entries already there, this makes 16376.
    write_file(f.state / ("other-" + std::to_string(i)), "");
  }
  // Names the journal did not make are counted when it opens (and by the
  // maintenance step), not at every create.
  f.journal.reset();
  ASSERT_EQ(f.client.create(upload_client::file_body("fits", "fits", "x")).status, 200);
  // The transfer before this one added a record and a part file, which brings the directory to
  // 16378 entries. The create is refused while there is still room below 16384.
  auto refused = f.client.create(upload_client::file_body("full", "full", "x"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "Too many retained transfers");
  // The journal still opens, so existing transfers go on.
  f.journal.reset();
  // The refusal kept the directory within its listing limit; above it, opening the journal could
  // no longer list its own records.
  EXPECT_EQ(f.client.send("lookup", "first").status, 200);
}
