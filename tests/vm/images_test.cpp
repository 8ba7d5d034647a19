// Disk images through the real qemu-img and through stand-ins that fail,
// hang or say nothing; the storage directories and the ISO library.

#include "support/log_capture.h"
#include "support/stand_in_program.h"
#include "support/temp_directory.h"
#include "vm/helper_commands.h"
#include "vm/vm_images.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

  namespace fs = std::filesystem;

  class Images: public ::testing::Test {
  protected:
    // Puts a stand-in program first on PATH.
    void stand_in(const std::string &program, const std::string &body) {
      test_support::stand_in_program(temp_ / "bin", program, body);
    }

    std::string file(const std::string &name, const std::string &contents = "data") {
      auto path = temp_ / name;
      fs::create_directories(path.parent_path());
      std::ofstream {path} << contents;
      return path.string();
    }

    test_support::temp_directory temp_ {"veltrane-images"};
  };

  TEST_F(Images, CreatedInspectedAndResizedByQemuImg) {
    auto path = (temp_ / "new" / "dirs" / "disk.qcow2").string();
    log_capture log;
    ASSERT_TRUE(vm::create_qcow2_image(path, 1ull << 30));
    EXPECT_TRUE(log.contains("Info: qemu-img create: Formatting '" + path + "'"));
    auto info = vm::qcow2_image_info(path);
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.virtual_size, 1ull << 30);
    EXPECT_EQ(info.actual_size, fs::file_size(path));
    EXPECT_TRUE(info.backing_file.empty());

    EXPECT_TRUE(vm::resize_qcow2_image(path, 2ull << 30));
    EXPECT_EQ(vm::qcow2_image_info(path).virtual_size, 2ull << 30);
    // A shrink without "--shrink" exits 1, and its text lacks "error".
    EXPECT_FALSE(vm::resize_qcow2_image(path, 1ull << 30));
    EXPECT_EQ(vm::qcow2_image_info(path).virtual_size, 2ull << 30);

    auto overlay = (temp_ / "overlay.qcow2").string();
    auto made = ProcessRunner::execute({"qemu-img", {"create", "-f", "qcow2", "-b", path, "-F", "qcow2", overlay}, true, true, {}},
                                       {}, ProcessRunner::clock::now() + 60s);
    ASSERT_TRUE(made.succeeded) << made.output;
    EXPECT_EQ(vm::qcow2_image_info(overlay).backing_file, path);

    auto empty = (temp_ / "zero.qcow2").string();
    EXPECT_TRUE(vm::create_qcow2_image(empty, 0));
    EXPECT_EQ(vm::qcow2_image_info(empty).virtual_size, 0u);
  }

  TEST_F(Images, ExistingPathsAndMissingImagesRunNothing) {
    stand_in("qemu-img", "echo ran >> " + (temp_ / "ran").string() + "\n");
    auto existing = file("taken.qcow2");
    fs::create_directory(temp_ / "dir.qcow2");
    log_capture log;
    EXPECT_FALSE(vm::create_qcow2_image(existing, 1024));
    EXPECT_FALSE(vm::create_qcow2_image((temp_ / "dir.qcow2").string(), 1024));
    EXPECT_TRUE(log.contains("Warning: Qcow2 image already exists: " + existing + "\n"));
    auto missing = (temp_ / "missing.qcow2").string();
    EXPECT_FALSE(vm::resize_qcow2_image(missing, 1024));
    auto info = vm::qcow2_image_info(missing);
    EXPECT_EQ(info.virtual_size, 0u);
    EXPECT_EQ(info.actual_size, 0u);
    EXPECT_FALSE(fs::exists(temp_ / "ran"));
  }

  TEST_F(Images, OnlyExitStatusZeroCounts) {
    // Leaves a file behind and fails: no image.
    stand_in("qemu-img", "echo partial > \"$4\"\necho 'qemu-img: Could not write'\nexit 1\n");
    auto path = (temp_ / "failed.qcow2").string();
    log_capture log;
    EXPECT_FALSE(vm::create_qcow2_image(path, 1024));
    EXPECT_TRUE(log.contains("Info: qemu-img create: qemu-img: Could not write\n"));
    EXPECT_TRUE(log.contains("Error: Failed to create qcow2: qemu-img: Could not write\n"));

    // Succeeds without leaving the file: no image either.
    stand_in("qemu-img", "echo done\n");
    EXPECT_FALSE(vm::create_qcow2_image((temp_ / "absent.qcow2").string(), 1024));

    // An answer without the two keys, and a failed info run.
    auto image = file("quiet.qcow2", "12345");
    stand_in("qemu-img", "echo '{}'\n");
    auto quiet = vm::qcow2_image_info(image);
    EXPECT_EQ(quiet.actual_size, 5u);
    EXPECT_EQ(quiet.virtual_size, 0u);
    EXPECT_TRUE(quiet.backing_file.empty());
    stand_in("qemu-img", "echo '{\"virtual-size\": 99}'\nexit 1\n");
    EXPECT_EQ(vm::qcow2_image_info(image).virtual_size, 0u);
    stand_in("qemu-img", "echo '{\"virtual-size\": \"big\"}'\n");
    EXPECT_THROW(vm::qcow2_image_info(image), std::invalid_argument);
    stand_in("qemu-img", "echo 'an error happened'\n");
    EXPECT_FALSE(vm::resize_qcow2_image(image, 1024));
  }

  TEST_F(Images, AHangingQemuImgIsKilledAndFails) {
    auto pid_file = temp_ / "pid";
    stand_in("qemu-img", "echo $$ > " + pid_file.string() + "\nexec sleep 60\n");
    vm::set_helper_time_limit(500ms);
    EXPECT_FALSE(vm::create_qcow2_image((temp_ / "slow.qcow2").string(), 1024));
    std::ifstream in {pid_file};
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    vm::set_helper_time_limit(60s);
  }

  TEST_F(Images, Directories) {
    auto images = (temp_ / "images").string();
    auto isos = (temp_ / "images" / "isos").string();
    EXPECT_TRUE(vm::ensure_directory(images, isos));
    EXPECT_TRUE(fs::is_directory(isos));
    EXPECT_TRUE(vm::ensure_directory(images, isos));

    auto blocker = file("blocker");
    log_capture log;
    EXPECT_FALSE(vm::ensure_directory(blocker + "/images", (temp_ / "never").string()));
    EXPECT_TRUE(log.contains("Error: Failed to create directory: " + blocker + "/images: "));
    EXPECT_FALSE(fs::exists(temp_ / "never"));
  }

  TEST_F(Images, IsoLibrary) {
    auto isos = temp_ / "isos";
    file("isos/a.iso", "aaaa");
    file("isos/B.ISO", "bb");
    file("isos/mixed.Iso");
    file("isos/disk.img");
    file("isos/sub/nested.iso");
    fs::create_directory(isos / "folder.iso");
    auto target = file("elsewhere/linked-target.bin", "123456");
    fs::create_symlink(target, isos / "link.iso");
    fs::create_symlink(temp_ / "nothing", isos / "dangling.iso");

    auto listed = vm::list_iso_library(isos.string());
    std::map<std::string, vm::IsoImage> by_name;
    for (const auto &image : listed) {
      by_name[image.filename] = image;
    }
    ASSERT_EQ(by_name.size(), 3u) << listed.size();
    EXPECT_EQ(by_name["a.iso"].size_bytes, 4u);
    EXPECT_EQ(by_name["a.iso"].path, (isos / "a.iso").string());
    EXPECT_EQ(by_name["a.iso"].label, "a.iso");
    EXPECT_EQ(by_name["B.ISO"].size_bytes, 2u);
    EXPECT_EQ(by_name["link.iso"].size_bytes, 6u);
    EXPECT_TRUE(vm::list_iso_library((temp_ / "none").string()).empty());

    EXPECT_TRUE(vm::delete_iso((isos / "a.iso").string()));
    EXPECT_FALSE(fs::exists(isos / "a.iso"));
    log_capture log;
    EXPECT_TRUE(vm::delete_iso((isos / "never-there.iso").string()));
    EXPECT_FALSE(vm::delete_iso((isos / "sub").string()));
    EXPECT_TRUE(log.contains("Error: Failed to delete ISO: " + (isos / "sub").string() + ": "));
    EXPECT_EQ(log.count("Failed to delete ISO"), 1);
  }

  TEST_F(Images, IsoChecksAndWrites) {
    struct case_t {
      std::string name;
      std::string contents;
      bool valid;
    } cases[] = {
      {"ok.iso", "x", true}, {"OK.ISO", "x", true}, {"empty.iso", "", false}, {"disk.img", "x", false}, {"mixed.iSo", "x", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(vm::is_valid_iso(file(c.name, c.contents)), c.valid) << c.name;
    }
    EXPECT_FALSE(vm::is_valid_iso((temp_ / "missing.iso").string()));
    fs::create_directory(temp_ / "folder.iso");
    EXPECT_THROW(vm::is_valid_iso((temp_ / "folder.iso").string()), fs::filesystem_error);

    const char bytes[] = {'\x01', '\0', '\x02'};
    ASSERT_TRUE(vm::write_iso(temp_.path().string(), "written.iso", bytes, sizeof(bytes)));
    EXPECT_EQ(fs::file_size(temp_ / "written.iso"), 3u);
    log_capture log;
    EXPECT_FALSE(vm::write_iso((temp_ / "no-dir").string(), "x.iso", bytes, 1));
    EXPECT_TRUE(log.contains("Error: Cannot write ISO to: " + (temp_ / "no-dir" / "x.iso").string() + "\n"));
    EXPECT_TRUE(vm::remove_image_file((temp_ / "written.iso").string()));
    EXPECT_TRUE(vm::remove_image_file((temp_ / "written.iso").string()));
  }

  TEST_F(Images, StorageCountsEachFileSystemAndFileOnce) {
    auto none = vm::image_storage_usage((temp_ / "a").string(), (temp_ / "b").string());
    EXPECT_EQ(none.total_bytes, 0u);
    EXPECT_EQ(none.used_bytes, 0u);
    EXPECT_EQ(none.free_bytes, 0u);

    file("images/disk.qcow2", std::string(1000, 'd'));
    file("images/isos/install.iso", std::string(300, 'i'));
    fs::create_symlink(temp_ / "images" / "disk.qcow2", temp_ / "images" / "isos" / "again.iso");
    auto images = (temp_ / "images").string();
    auto alone = vm::image_storage_usage(images, (temp_ / "missing").string());
    EXPECT_EQ(alone.used_bytes, 1300u);
    EXPECT_GT(alone.total_bytes, 0u);
    auto nested = vm::image_storage_usage(images, (temp_ / "images" / "isos").string());
    EXPECT_EQ(nested.used_bytes, 1300u);
    EXPECT_EQ(nested.total_bytes, alone.total_bytes);
  }

}  // namespace
