// The minute-by-minute maintenance step: it expires both stores when they
// exist and never creates one.
#include "support/private_config_directory.h"
#include "transfer_fixture.h"

#include "transfer/download_operations.h"
#include "transfer/transfer_service.h"

#include "foundation/config.h"
#include "platform/linux/config_directory.h"

using namespace transfer_test;

namespace {

  // These tests work on the global settings and on a state directory inside the shared
  // configuration directory. Both have to be put back, or one test would affect the next.
  struct maintenance_fixture {
    test_support::temp_directory directory {"maintenance-test"};
    fs::path uploads = directory / "uploads";
    fs::path downloads = directory / "downloads";
    fs::path download_state = platf::config_directory() / ".quillmere-download-state";
    // Member initialisers run before the constructor's body, so this copy holds the settings from
    // before they are changed.
    config::transfer_settings saved = config::transfer;
    file_transfer::transfer_host host;

    maintenance_fixture() {
      fs::create_directories(uploads);
      fs::create_directories(downloads);
      // Another test may have left a store at this shared path, and the check that none is created
      // would then fail.
      fs::remove_all(download_state);
      config::transfer.file_transfer_enable = true;
      config::transfer.file_transfer_dir = uploads.string();
      config::transfer.file_download_enable = true;
      config::transfer.file_download_dir = downloads.string();
    }
    ~maintenance_fixture() {
      // The workers must have ended before the settings are restored and the state directory is
      // deleted, as they could still be using either.
      host.join_workers();
      config::transfer = saved;
      fs::remove_all(download_state);
    }

    // Changes only the file on disk, so the store that owns the record must be reset before the
    // new time counts.
    void age(const fs::path &record_file, std::int64_t seconds) {
      auto record = nlohmann::json::parse(read_file(record_file));
      record["touched"] = file_transfer::now_seconds() - seconds;
      write_file(record_file, record.dump());
    }
  };

}  // namespace

TEST(Maintenance, CreatesNoStore) {
  maintenance_fixture f;
  // Both features are switched on but neither has been used. The step must leave the upload folder
  // empty instead of opening a store there.
  file_transfer::maintenance_tick(f.host);
  EXPECT_EQ(names_in(f.uploads), std::set<std::string> {});
  EXPECT_FALSE(fs::exists(f.download_state));
}

TEST(Maintenance, ExpiresWhatWasIdleForSevenDays) {
  maintenance_fixture f;
  // The client works on the host's own journal, which is the one the maintenance step expires.
  upload_client client(f.host.journal, f.uploads);
  auto stays = client.create(upload_client::file_body("stays", "a", "a")).body.at("id").get<std::string>();
  auto goes = client.create(upload_client::file_body("goes", "b", "b")).body.at("id").get<std::string>();
  write_file(f.downloads / "d.txt", "d");
  auto owner = "browser:" + std::string(64, 'A');
  // A download needs the version from a listing, so the folder is browsed first. This request also
  // opens the download store.
  auto listing = file_transfer::handle_download_request(f.host.store, owner, "browse", {}, 0, {}, f.downloads.string(), f.download_state.string(), 0);
  nlohmann::json body = {{"request_id", "d"}, {"path", "d.txt"}, {"version", listing.body.at("entries")[0].at("version")}};
  auto snapshot = file_transfer::handle_download_request(f.host.store, owner, "download", {}, 0, body.dump(), f.downloads.string(),
                                                        f.download_state.string(), 0);
  auto snapshot_id = snapshot.body.at("id").get<std::string>();

  auto state = f.uploads / ".quillmere-transfer-state";
  f.age(state / (stays + ".json"), 604700);  // a margin for the clock moving on
  f.age(state / (goes + ".json"), 604800);
  f.age(f.download_state / (snapshot_id + ".json"), 604800);
  // Both stores forget what they loaded, so the step has to read the backdated records from disk.
  f.host.journal.reset();
  f.host.store.reset();

  file_transfer::maintenance_tick(f.host);
  EXPECT_TRUE(fs::exists(state / (stays + ".json")));
  EXPECT_TRUE(fs::exists(state / (stays + ".part")));
  EXPECT_FALSE(fs::exists(state / (goes + ".json")));
  EXPECT_FALSE(fs::exists(state / (goes + ".part")));
  EXPECT_FALSE(fs::exists(f.download_state / (snapshot_id + ".json")));
  EXPECT_FALSE(fs::exists(f.download_state / (snapshot_id + ".data")));
  // The expired snapshot must be gone from the loaded records as well as from the disk.
  EXPECT_EQ(f.host.store.records.count(snapshot_id), 0u);

}
