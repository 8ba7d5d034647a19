// Cover images as the host reads them for a reply: a regular file within the
// bound whole, anything else refused with a warning and without waiting for
// a writer.

#include "services/app_ids.h"
#include "services/app_image_file.h"

#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

  using app_images::max_image_bytes;
  using app_images::read_image_file;

  TEST(AppImageFile, ARegularFileIsReadWholeUpToTheBound) {
    test_support::temp_directory dir {"veltrane-covers"};
    struct row {
      const char *name;
      std::uint64_t size;
      bool served;
    };
    // An empty file must come back as a value holding no bytes, which keeps it apart from a
    // refusal, where there is no value at all. The last two rows pin the bound as inclusive:
    // exactly max_image_bytes is served and one more byte is not.
    const row rows[] = {{"empty", 0, true}, {"at the bound", max_image_bytes, true}, {"one byte over", max_image_bytes + 1, false}};
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      auto path = (dir / r.name).string();
      std::string bytes(r.size, 'c');
      test_files::write(path, bytes);
      log_capture log;
      auto read = read_image_file(path);
      EXPECT_EQ(read.has_value(), r.served);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of several
      // megabytes.
      if (read) {
        EXPECT_TRUE(*read == bytes);
      }
      // The warning must appear exactly when the row is refused, so a served file that still logs
      // it fails here too.
      EXPECT_EQ(log.contains("Warning: Cover image is larger than 8 MiB [" + path + "]"), !r.served);
    }
  }

  TEST(AppImageFile, WhatIsNoRegularFileIsRefusedAtOnce) {
    test_support::temp_directory dir {"veltrane-covers"};
    auto fifo = (dir / "pipe.png").string();
    // Nothing ever opens this pipe for writing, so a reader that opened it in blocking mode would
    // hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto missing = (dir / "missing.png").string();
    struct row {
      std::string path;
      std::string warning;
    };
    const row rows[] = {
      {fifo, "Warning: Cover image is not a regular file [" + fifo + "]"},
      {dir.path().string(), "Warning: Cover image is not a regular file [" + dir.path().string() + "]"},
      {missing, "Warning: Cannot open cover image [" + missing + "]: No such file or directory"},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.path);
      log_capture log;
      EXPECT_FALSE(read_image_file(r.path));
      EXPECT_TRUE(log.contains(r.warning)) << log.text();
    }
    // An application's id digests such an image as empty content.
    EXPECT_EQ(file_sha256(fifo), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }

}  // namespace
