// Folder uploads land in one folder of their own (or merge into the reviewed
// one) across restarts, and the review tells beforehand what publishing meets.
#include "transfer_fixture.h"

#include "transfer/transfer_fs.h"
#include "transfer/upload_folders.h"

using namespace transfer_test;

namespace {

  // Builds the metadata for one entry of a folder upload. An empty relative path means the group's
  // own folder, named "Photos"; otherwise the name is the last component, so "trip/day1.jpg" gives
  // "day1.jpg".
  nlohmann::json entry(const std::string &group, const std::string &kind, const std::string &relative, const std::string &content = {},
                       const std::string &policy = "keep-both") {
    auto name = relative.empty() ? std::string("Photos") : fs::path(relative).filename().string();
    nlohmann::json body = {{"request_id", group + "-" + (relative.empty() ? std::string("root") : relative)},
                           {"name", name},
                           {"bytes", kind == "file" ? content.size() : 0},
                           {"sha256", digest_of(content)},
                           {"kind", kind},
                           {"group_id", group},
                           {"group_name", "Photos"},
                           {"relative_path", relative},
                           {"conflict", policy}};
    // Slashes and dots become hyphens to keep the id within letters, digits and hyphens:
    // "grp1-trip/day1.jpg" turns into "grp1-trip-day1-jpg".
    for (auto &c : body["request_id"].get_ref<std::string &>()) {
      c = (c == '/' || c == '.') ? '-' : c;
    }
    // The other policies send what the client expects to find at the destination, and null says
    // that nothing is there.
    if (policy != "keep-both") {
      body["expected"] = nullptr;
    }
    return body;
  }

}  // namespace

TEST(FolderUploads, KeepBothGetsAFolderOfItsOwnAcrossRestarts) {
  upload_fixture f;
  // The plain name is already taken, so the first group has to move on to "Photos (1)" and the
  // second, further down, to "Photos (2)".
  fs::create_directories(f.uploads / "Photos");
  auto folder = f.client.create(entry("grp1", "directory", ""));
  ASSERT_EQ(folder.status, 200) << folder.body.dump();
  EXPECT_EQ(folder.body.at("state"), "complete");
  EXPECT_EQ(folder.body.at("saved_as"), "Photos (1)");
  EXPECT_EQ(folder.body.at("dir"), fs::canonical(f.uploads).string());
  // The marker inside the folder holds a key made from the owner and the group id. It ties the
  // folder to this group even after the journal has been reset.
  auto key = file_transfer::group_key(f.client.owner(), "grp1");
  EXPECT_EQ(read_file(f.uploads / "Photos (1)" / ".quillmere-folder-id"), key);

  // The host restarts between entries: the group still lands in its folder.
  f.journal.reset();
  auto picture = pattern(5000);
  // No entry for "trip" was sent before, so publishing the file creates the folder on the way. The
  // later entry for "trip" accepts it under its own name instead of numbering it.
  auto published = f.client.upload(entry("grp1", "file", "trip/day1.jpg", picture), picture);
  ASSERT_EQ(published.status, 200) << published.body.dump();
  EXPECT_EQ(read_file(f.uploads / "Photos (1)" / "trip" / "day1.jpg"), picture);
  EXPECT_EQ(published.body.at("dir"), (fs::canonical(f.uploads) / "Photos (1)" / "trip").string());
  EXPECT_EQ(f.client.create(entry("grp1", "directory", "trip")).body.at("saved_as"), "trip");

  EXPECT_EQ(f.client.create(entry("grp2", "directory", "")).body.at("saved_as"), "Photos (2)");
  // The policy belongs to the whole group: an entry that arrives with another one is refused, even
  // for a path not used before.
  auto changed = f.client.create(entry("grp1", "directory", "other", {}, "skip"));
  EXPECT_EQ(error_of(changed), "Transfer storage unavailable: Folder conflict policy changed");
}

TEST(FolderUploads, AGroupWhoseFolderWentFailsInsteadOfMakingAnother) {
  upload_fixture f;
  ASSERT_EQ(f.client.create(entry("grp", "directory", "")).body.at("saved_as"), "Photos");
  // The folder still exists under another name, but the group neither follows it nor starts a new
  // "Photos".
  fs::rename(f.uploads / "Photos", f.uploads / "Elsewhere");
  EXPECT_EQ(error_of(f.client.create(entry("grp", "directory", "sub"))),
            "Transfer storage unavailable: Destination folder was moved or removed");
  // A folder of that name that the host did not make lacks the group's marker.
  fs::create_directories(f.uploads / "Photos");
  EXPECT_EQ(error_of(f.client.create(entry("grp", "directory", "sub"))), "Transfer storage unavailable: Cannot safely open transfer file");
  // Now a marker is present but holds a different value, so the failure moves from opening the
  // marker to comparing it.
  write_file(f.uploads / "Photos" / ".quillmere-folder-id", "group-" + std::string(64, '0'));
  EXPECT_EQ(error_of(f.client.create(entry("grp", "directory", "sub"))),
            "Transfer storage unavailable: Destination folder identity changed");
}

TEST(FolderUploads, SkipAndReplaceMergeIntoTheExistingFolder) {
  upload_fixture f;
  fs::create_directories(f.uploads / "Photos");
  auto merged = f.client.create(entry("grp", "directory", "", {}, "replace"));
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  EXPECT_EQ(merged.body.at("saved_as"), "Photos");
  // A merge uses a folder that was there before, and no marker is written into it. Its identity
  // has to be recognised in another way, which the replaced folder below puts to the test.
  EXPECT_FALSE(fs::exists(f.uploads / "Photos" / ".quillmere-folder-id"));
  EXPECT_EQ(f.client.create(entry("grp", "directory", "sub", {}, "replace")).status, 200);
  // Moved aside, not removed: a removed folder's inode number may be given
  // straight to the new one, which then looks like the same folder.
  fs::rename(f.uploads / "Photos", f.uploads / "Photos moved aside");
  fs::create_directories(f.uploads / "Photos");
  EXPECT_EQ(error_of(f.client.create(entry("grp", "directory", "again", {}, "replace"))),
            "Transfer storage unavailable: Destination folder identity changed");
}

TEST(FolderUploads, NumberedNamesPastTheLengthLimitAreNeverReserved) {
  upload_fixture f;
  // Adding " (1)" to 237 characters gives 241, one over the limit of 240 for a name. Even the
  // first numbered candidate is therefore unusable, and the plain name is taken.
  std::string long_name(237, 'n');
  fs::create_directories(f.uploads / long_name);
  auto body = entry("grp", "directory", "");
  // The builder puts "Photos" in both fields, so both are replaced to keep the folder's name and
  // the group's name the same.
  body["name"] = long_name;
  body["group_name"] = long_name;
  auto reply = f.client.create(body);
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(error_of(reply), "Transfer storage unavailable: Too many folder name collisions");
  // The failed attempt must not leave a folder behind, under a shortened name or any other.
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state", long_name}));
}

TEST(ConflictReview, ToldWhatPublishingWouldMeet) {
  upload_fixture f;
  write_file(f.uploads / "a.txt", "reviewed");
  fs::create_directories(f.uploads / "Photos");
  // Sends only the fields under test, so each case also shows which ones may be left out; without
  // a policy the answer is that of keep-both.
  auto review = [&](nlohmann::json body) { return f.client.send("plan", {}, body.dump()); };

  auto replace = review({{"name", "a.txt"}, {"conflict", "replace"}});
  ASSERT_EQ(replace.status, 200) << replace.body.dump();
  EXPECT_EQ(replace.body.at("action"), "replace");
  // Replacing needs proof of what will be overwritten, so the plan returns the size and digest of
  // the 8 bytes now in the file.
  EXPECT_EQ(replace.body.at("expected").at("bytes"), 8);
  EXPECT_EQ(replace.body.at("expected").at("sha256"), digest_of("reviewed"));
  auto keep = review({{"name", "a.txt"}});
  EXPECT_EQ(keep.body.at("action"), "keep-both");
  // Comparing the whole object shows that keep-both gets no digest, since the existing file will
  // not be touched.
  EXPECT_EQ(keep.body.at("expected"), (nlohmann::json {{"exists", true}, {"bytes", 8}}));
  // With nothing at the destination there is nothing to skip, so the action becomes a plain upload
  // and the expected value is null.
  auto nothing = review({{"name", "b.txt"}, {"conflict", "skip"}});
  EXPECT_EQ(nothing.body.at("action"), "upload");
  EXPECT_TRUE(nothing.body.at("expected").is_null());
  EXPECT_EQ(review({{"name", "Photos"}, {"kind", "directory"}}).body.at("expected"), (nlohmann::json {{"directory", true}}));
  // Under keep-both a folder upload gets a new folder: nothing in it can collide.
  auto grouped = review({{"name", "x.jpg"}, {"group_id", "g"}, {"group_name", "Photos"}, {"relative_path", "x.jpg"}});
  EXPECT_EQ(grouped.body.at("action"), "upload");
  // The name must equal the last component of the relative path.
  EXPECT_EQ(error_of(review({{"name", "x.jpg"}, {"group_id", "g"}, {"group_name", "Photos"}, {"relative_path", "y.jpg"}})),
            "Relative name mismatch");
  EXPECT_EQ(error_of(review({{"conflict", "skip"}})), "Invalid review metadata");
  EXPECT_EQ(error_of(review({{"name", "a.txt"}, {"conflict", "merge"}})), "Invalid review policy or name");
  EXPECT_EQ(error_of(review({{"name", "x"}, {"group_id", "g"}, {"group_name", "nul"}})), "Invalid folder name");
  // Planning changes nothing at the destination: apart from the journal's state directory, only
  // the two entries made at the start are there.
  EXPECT_EQ(names_in(f.uploads), (std::set<std::string> {".quillmere-transfer-state", "Photos", "a.txt"}));
}
