// Snapshots on libvirt's test driver.

#include "support/log_capture.h"
#include "support/vm_environment.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

namespace {

  class VmSnapshots: public ::testing::Test {
  protected:
    // The snapshot calls take an id, so the one the manager gives the domain "test" is looked up
    // once. If the domain were not listed, id_ would stay -1.
    VmSnapshots() {
      for (const auto &info : manager_.list_vms()) {
        if (info.spec.name == "test") {
          id_ = info.vm_id;
        }
      }
    }

    std::vector<std::string> names() {
      std::vector<std::string> list;
      for (const auto &snapshot : manager_.list_snapshots(id_)) {
        // Checked on every listing, so a description given at creation is expected not to come
        // back here.
        EXPECT_TRUE(snapshot.description.empty() && snapshot.creation_time.empty() && !snapshot.is_baseline);
        list.push_back(snapshot.name);
      }
      return list;
    }

    // Has to stand before manager_, since the fixture's constructor already calls list_vms.
    test_support::vm_environment environment_;
    vm::VmManager manager_;
    std::int32_t id_ = -1;
  };

  TEST_F(VmSnapshots, CreatedRevertedAndDeletedByTheirExactName) {
    EXPECT_TRUE(names().empty());
    // Holds characters that are special in XML and in a shell; the name must come back unchanged
    // and still find its snapshot.
    const std::string name = "it's & <x>";
    ASSERT_TRUE(manager_.create_snapshot(id_, name, "before \"updates\""));
    ASSERT_TRUE(manager_.create_snapshot(id_, "second", ""));
    auto listed = names();
    // Sorted because the test does not depend on the order of the listing.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> {"it's & <x>", "second"}));
    EXPECT_TRUE(manager_.revert_snapshot(id_, name));
    EXPECT_TRUE(manager_.delete_snapshot(id_, name));
    EXPECT_EQ(names(), (std::vector<std::string> {"second"}));

    log_capture log;
    EXPECT_TRUE(manager_.set_baseline_snapshot(id_, "second"));
    EXPECT_TRUE(log.contains("Info: Set baseline snapshot: second for VM " + std::to_string(id_) + "\n"));
    // names() also expects is_baseline to be false, so setting the baseline shows in the log but
    // not in the list.
    EXPECT_EQ(names(), (std::vector<std::string> {"second"}));
  }

  TEST_F(VmSnapshots, FailuresAndWhatTheyLeaveInTheLastError) {
    EXPECT_FALSE(manager_.create_snapshot(99, "s", ""));
    EXPECT_EQ(manager_.last_error_text(), "Domain not found for VM 99");
    EXPECT_FALSE(manager_.revert_snapshot(id_, "none"));
    EXPECT_FALSE(manager_.delete_snapshot(id_, "none"));
    // Still the text from the failed creation for VM 99: the failed revert and delete between them
    // leave the last error untouched.
    EXPECT_EQ(manager_.last_error_text(), "Domain not found for VM 99");
    EXPECT_TRUE(manager_.list_snapshots(99).empty());

    ASSERT_TRUE(manager_.create_snapshot(id_, "kept", ""));
    // A second snapshot of the same name is refused rather than replacing the first.
    EXPECT_FALSE(manager_.create_snapshot(id_, "kept", ""));
    EXPECT_EQ(manager_.last_error_text(), "Failed to create snapshot");

    // The running default domain has libvirt ID 1, which the registry does
    // not hold: creation finds it that way, revert and delete never do.
    ASSERT_NE(id_, 1);
    ASSERT_TRUE(manager_.create_snapshot(1, "by-libvirt-id", ""));
    // The snapshot was just created under this name, so it is the id that fails here.
    EXPECT_FALSE(manager_.revert_snapshot(1, "by-libvirt-id"));
    EXPECT_FALSE(manager_.delete_snapshot(1, "by-libvirt-id"));
  }

  TEST(VmSnapshotsOffline, NothingWithoutAConnection) {
    // The fixture is not used: its constructor calls list_vms, after which snapshot calls work.
    // Here nothing comes before list_snapshots, so there is no connection.
    test_support::vm_environment environment;
    vm::VmManager manager;
    EXPECT_TRUE(manager.list_snapshots(0).empty());
    EXPECT_FALSE(manager.create_snapshot(0, "s", ""));
    EXPECT_EQ(manager.last_error_text(), "Not connected to libvirt");
    EXPECT_FALSE(manager.revert_snapshot(0, "s"));
  }

}  // namespace
