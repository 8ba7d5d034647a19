// The file-system layer: no symbolic link is ever followed, FIFOs never block,
// listings and state reads are bounded, and durable writes survive leftovers.
#include "transfer_fixture.h"

#include "transfer/transfer_fs.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfer_test;
using namespace file_transfer;

namespace {

  // Returns the message of the std::runtime_error that action throws, or an empty string when it
  // returns normally, so comparing with a message also proves that something was thrown. An
  // exception of another type passes through and fails the test.
  std::string failure_of(const std::function<void()> &action) {
    try {
      action();
      return {};
    }
    catch (const std::runtime_error &error) {
      return error.what();
    }
  }

  // The member order matters: directory must exist before root can open it, and root is destroyed
  // first. fs::canonical resolves links in the temporary path itself before the root is opened.
  struct primitives_fixture {
    test_support::temp_directory directory {"primitives-test"};
    directory_ptr root = open_root_directory(fs::canonical(directory.path()));
  };

}  // namespace

TEST(TransferFiles, LinksAndSpecialFilesAreNeverOpened) {
  primitives_fixture f;
  write_file(f.directory / "real.txt", "real");
  fs::create_symlink(f.directory / "real.txt", f.directory / "link.txt");
  ASSERT_EQ(::mkfifo((f.directory / "pipe").c_str(), 0600), 0);
  fs::create_directories(f.directory / "dir");
  fs::create_directory_symlink(f.directory / "dir", f.directory / "dirlink");
  // The prefix with 32 characters after it has the shape of a staging folder. The inner folder
  // lets the test show that a path merely passing through such a folder is denied as well.
  fs::create_directories(f.directory / (".upload-" + std::string(32, 'a')) / "inner");

  EXPECT_EQ(failure_of([&] { open_transfer_file(*f.root, "link.txt", false, false); }), "Cannot safely open transfer file");
  EXPECT_EQ(failure_of([&] { open_transfer_file(*f.root, "pipe", false, false); }), "Not a regular transfer file");
  // No entry called aux was made here, so the separate message shows that the name itself is
  // refused.
  EXPECT_EQ(failure_of([&] { open_transfer_file(*f.root, "aux", false, false); }), "Invalid file component");
  EXPECT_EQ(failure_of([&] { open_directory_chain(*f.root, "dirlink"); }), "Unsafe folder component");
  EXPECT_EQ(failure_of([&] { open_directory_chain(*f.root, ".upload-" + std::string(32, 'a') + "/inner"); }), "Private path denied");
  // A path of one component gives a chain of two elements.
  EXPECT_EQ(open_directory_chain(*f.root, "dir").size(), 2u);

  nlohmann::json entries = nlohmann::json::array();
  std::uint64_t skipped = 0;
  // Six entries lie directly in the root: two are listed and four only counted, so a caller can
  // tell that something was left out.
  f.root->list_entries("", entries, false, skipped);
  EXPECT_EQ(skipped, 4u);  // the two links, the FIFO and the staging folder
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("name"), "dir");
  EXPECT_EQ(entries[1].at("name"), "real.txt");
}

TEST(TransferFiles, IdentitiesAndRevisions) {
  primitives_fixture f;
  write_file(f.directory / "a.txt", "12345");
  auto file = open_transfer_file(*f.root, "a.txt", false, true);
  auto identity = file_identity(file->fd);
  auto revision = file_revision(file->fd);
  write_all(*file, "abcde");  // in place: the same file
  // UTIME_OMIT leaves the access time alone, and the modification time becomes 1000 seconds and 5
  // nanoseconds. With five bytes of content the revision must therefore end in 5:1000:5.
  timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  ASSERT_EQ(::futimens(file->fd, times), 0);
  EXPECT_EQ(file_identity(file->fd), identity);
  EXPECT_NE(file_revision(file->fd), revision);
  EXPECT_TRUE(file_revision(file->fd).ends_with(":5:1000:5"));

  write_file(f.directory / "b.txt", "other");
  // A taken name is reported as false, not thrown, and the file there keeps its content.
  EXPECT_FALSE(hard_link_no_replace(*f.root, "a.txt", *f.root, "b.txt"));
  EXPECT_EQ(read_file(f.directory / "b.txt"), "other");
  EXPECT_TRUE(hard_link_no_replace(*f.root, "a.txt", *f.root, "c.txt"));
  remove_entry(f.root->fd, "c.txt");
  // The second removal finds nothing and must still succeed, so clean-up can be repeated.
  remove_entry(f.root->fd, "c.txt");
  EXPECT_TRUE(file_fingerprint(*f.root, "c.txt").is_null());
  EXPECT_EQ(file_fingerprint(*f.root, "b.txt").at("sha256"), digest_of("other"));
}

TEST(TransferFiles, DurableWritesAndBoundedReads) {
  primitives_fixture f;
  write_file(f.directory / "state.json.new", "stale from a crash");
  f.root->write_durably("state.json", "first");
  f.root->write_durably("state.json", "second");
  EXPECT_EQ(read_file(f.directory / "state.json"), "second");
  EXPECT_FALSE(fs::exists(f.directory / "state.json.new"));

  write_file(f.directory / "limit", std::string(65536, 'x'));
  // The limit is inclusive: 65536 bytes are read in full, and one more byte is refused instead of
  // being cut off.
  EXPECT_EQ(read_bounded(*f.root, "limit", state_file_limit).size(), 65536u);
  write_file(f.directory / "limit", std::string(65537, 'x'));
  EXPECT_EQ(failure_of([&] { read_bounded(*f.root, "limit", state_file_limit); }), "Transfer state exceeds limit");
}

TEST(TransferFiles, DirectoryReadsAreBounded) {
  primitives_fixture f;
  fs::create_directories(f.directory / "many");
  for (int i = 0; i < 16384; ++i) {
    ::close(::open((f.directory / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  auto many = open_child_directory(*f.root, "many", false);
  EXPECT_EQ(list_names(many->fd).size(), 16384u);
  ::close(::open((f.directory / "many" / "one-more").c_str(), O_CREAT | O_WRONLY, 0600));
  // This lists the same descriptor a second time, so list_names has to begin at the first entry on
  // each call; going on from the end of the earlier read would miss the overflow.
  EXPECT_EQ(failure_of([&] { list_names(many->fd); }), "Directory exceeds listing limit");
}
