// Uploads on real file systems other than the test machine's own: a full
// tmpfs, and exFAT (through FUSE on a loop device) as a file system without
// hard links or no-replace renames. Needs root to mount; skipped without.
#include "transfer_fixture.h"

#include "transfer/streamed_upload.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

using namespace transfer_test;

namespace {

  // Returns what std::system reports, with 0 meaning success. Output is discarded, so a missing
  // tool shows up only as a nonzero result.
  int run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }

  // Gives the command's standard output without trailing newlines and spaces, so that a printed
  // device name can go straight into the next command. If the command cannot be started, the
  // result is empty.
  std::string output_of(const std::string &command) {
    std::string text;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) {
        text += buffer;
      }
      ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }

  // A file system mounted at a mount point of its own, unmounted (and its
  // loop device detached) when the object goes.
  class scoped_mount {
  public:
    // Returns null when mounting fails, which the tests turn into a skip. The flag is set only
    // after success, so destroying a failed object does not unmount anything.
    static std::unique_ptr<scoped_mount> tmpfs(const fs::path &where, const std::string &size) {
      auto mount = std::unique_ptr<scoped_mount>(new scoped_mount(where));
      if (run("mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs '" + where.string() + "'") != 0) {
        return nullptr;
      }
      mount->mounted_ = true;
      return mount;
    }

    static std::unique_ptr<scoped_mount> exfat(const fs::path &image, const fs::path &where) {
      auto mount = std::unique_ptr<scoped_mount>(new scoped_mount(where));
      if (run("truncate -s 16M '" + image.string() + "'") != 0 || run("mkfs.exfat '" + image.string() + "'") != 0) {
        return nullptr;
      }
      // The device name is stored before mounting. If the mount then fails, the destructor still
      // detaches the device; an empty name means that none was attached.
      mount->loop_ = output_of("losetup -f --show '" + image.string() + "' 2>/dev/null");
      if (mount->loop_.empty() || run("mount.exfat-fuse '" + mount->loop_ + "' '" + where.string() + "'") != 0) {
        return nullptr;
      }
      mount->mounted_ = true;
      return mount;
    }

    // The file system must go before its loop device. When a plain unmount fails, for example
    // because a file is still open, the lazy one takes the mount point out of the tree at once.
    ~scoped_mount() {
      if (mounted_ && ::umount2(where_.c_str(), 0) != 0) {
        ::umount2(where_.c_str(), MNT_DETACH);
      }
      if (!loop_.empty()) {
        run("losetup -d '" + loop_ + "'");
      }
    }

  private:
    // Private, so that objects come only from the two factories; that is also why they call new
    // instead of std::make_unique. The mount point has to exist before the mount command runs.
    explicit scoped_mount(fs::path where): where_(std::move(where)) { fs::create_directories(where_); }

    fs::path where_;
    // Stays empty for a tmpfs, which has no device to detach.
    std::string loop_;
    bool mounted_ = false;
  };

  // Returns the message of a std::runtime_error, or an empty string when the action succeeds.
  // Exceptions of other types pass through and fail the test.
  std::string failure_of(const std::function<void()> &action) {
    try {
      action();
      return {};
    }
    catch (const std::runtime_error &error) {
      return error.what();
    }
  }

}  // namespace

TEST(FileSystems, AFullDiskRefusesAndLeavesNothingBehind) {
  // Declared before the mount so that it is destroyed after it: the file system is unmounted
  // before its parent directory is removed. The inner block likewise ends the journal and the
  // client before the unmount.
  test_support::temp_directory directory {"tmpfs-transfer"};
  auto uploads = directory / "mnt";
  auto mount = scoped_mount::tmpfs(uploads, "1m");
  if (!mount) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  {
    file_transfer::upload_journal journal;
    upload_client client(journal, uploads);
    // The declared 2097152 bytes exceed the 1 MiB file system, so the refusal comes at the create,
    // before any content is sent.
    auto too_big = client.create(upload_client::file_body("big", "big.bin", pattern(2 * 1048576)));
    EXPECT_EQ(too_big.status, 507);
    EXPECT_EQ(error_of(too_big), "Insufficient destination space");

    // Space taken after the create: the chunk's write fails and nothing is acknowledged.
    auto content = pattern(600000);
    auto id = client.create(upload_client::file_body("fits", "fits.bin", content)).body.at("id").get<std::string>();
    // The filler takes 700000 of 1048576 bytes and leaves at most 348576, too little for the chunk
    // of 600000.
    write_file(uploads / "filler", pattern(700000, 2));
    auto chunk = client.send("chunk", id, content, 0);
    EXPECT_EQ(chunk.status, 507);
    EXPECT_EQ(error_of(chunk), "Transfer storage unavailable: Cannot write transfer file");
    // While the disk is full even the record's touch cannot be saved; with
    // room again the transfer is where it was.
    EXPECT_EQ(error_of(client.send("status", id)), "Transfer storage unavailable: Cannot write transfer file");
    fs::remove(uploads / "filler");
    // The offset is still 0, so nothing of the failed chunk was counted. The default of -1 makes a
    // reply without an offset fail too.
    auto status = client.send("status", id);
    EXPECT_EQ(status.body.value("offset", -1), 0) << status.body.dump();

    std::unique_ptr<file_transfer::streamed_upload> upload;
    {
      // The journal's mutex is held only while the upload is started; the pieces are written
      // without it.
      std::lock_guard lock(journal.mutex);
      // Announces 1200000 bytes, more than the file system holds. The first piece of 600000 fits
      // and the second does not, so the error arises in the middle of the stream.
      upload = journal.start_streamed_upload(uploads.string(), "stream.bin", 2 * content.size(), "");
    }
    file_transfer::write_upload_piece(*upload, content.data(), content.size());
    EXPECT_EQ(failure_of([&] { file_transfer::write_upload_piece(*upload, content.data(), content.size()); }),
              "Cannot write upload; check destination space and permissions");
    // Dropping the unfinished upload is what removes its temporary file, so the directory can only
    // be checked after this.
    upload.reset();
    for (const auto &name : names_in(uploads / ".quillmere-transfer-state")) {
      EXPECT_FALSE(name.starts_with(".upload-")) << name;
    }
    EXPECT_EQ(names_in(uploads), (std::set<std::string> {".quillmere-transfer-state"}));
  }
}

TEST(FileSystems, WithoutHardLinksNothingIsPublishedOverAnotherFile) {
  test_support::temp_directory directory {"exfat-transfer"};
  auto uploads = directory / "mnt";
  auto mount = scoped_mount::exfat(directory / "exfat.img", uploads);
  if (!mount) {
    GTEST_SKIP() << "cannot mount an exFAT image here";
  }
  {
    file_transfer::upload_journal journal;
    upload_client client(journal, uploads);
    // Three bytes fit easily; the create fails because this kind of upload needs hard links to
    // publish, and it finds that out before taking content.
    auto created = client.create(upload_client::file_body("r", "a.txt", "abc"));
    EXPECT_EQ(created.status, 507);
    EXPECT_EQ(error_of(created), "Transfer storage unavailable: Destination must support atomic hard-link publication");

    // Neither a no-replace rename nor a link: the streamed upload fails safely.
    write_file(uploads / "b.txt", "existing");
    std::unique_ptr<file_transfer::streamed_upload> upload;
    {
      std::lock_guard lock(journal.mutex);
      upload = journal.start_streamed_upload(uploads.string(), "b.txt", 3, "");
    }
    // Writing works on this file system. The conflict with the existing "b.txt" appears only when
    // the upload is finished and has to take its final name.
    file_transfer::write_upload_piece(*upload, "new", 3);
    EXPECT_EQ(failure_of([&] { file_transfer::finish_streamed_upload(*upload); }),
              "Cannot finalize upload without replacing an existing file");
    upload.reset();
    EXPECT_EQ(read_file(uploads / "b.txt"), "existing");
    EXPECT_EQ(names_in(uploads), (std::set<std::string> {".quillmere-transfer-state", "b.txt"}));
    // Neither the failed create nor the failed stream may leave partial data in the state
    // directory.
    for (const auto &name : names_in(uploads / ".quillmere-transfer-state")) {
      EXPECT_FALSE(name.starts_with(".upload-") || name.ends_with(".part")) << name;
    }
  }
}
