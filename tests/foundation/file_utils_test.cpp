/*
 * Exercises saving, loading, cleanup of temporary files, directory creation and path splitting on
 * a real file system. Tests of the fixture work in its temporary directory, and its read and write
 * helpers go around the functions under test, so a save is not judged only by the matching load. A
 * save has to replace the whole file or leave the old one as it was, and comparing entries() with
 * exact names reveals leftovers. Tests that change the file-size limit or the umask put them back
 * before checking results, because a failed ASSERT leaves the test at once.
 */
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

  class FileUtils: public ::testing::Test {
  protected:
    std::string path(const char *name) const { return (dir_ / name).string(); }

    static std::string read(const fs::path &p) {
      std::ifstream in {p, std::ios::binary};
      // Stream buffer iterators copy bytes without skipping whitespace. A file that cannot be
      // opened reads as an empty string.
      return {std::istreambuf_iterator<char>(in), {}};
    }

    static void write(const fs::path &p, const std::string &text) {
      std::ofstream {p, std::ios::binary} << text;
    }

    // Only the named entries are in the directory: no temporary file was left behind.
    std::vector<std::string> entries() const {
      std::vector<std::string> names;
      for (auto &entry : fs::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
      }
      // Directory iteration has no fixed order, so names are sorted to be comparable with a
      // literal list.
      std::sort(names.begin(), names.end());
      return names;
    }

    test_support::temp_directory dir_ {"veltrane-files"};
  };

  TEST_F(FileUtils, SavedBytesLoadBackUnchanged) {
    // All 256 byte values, so text cut at a NUL or altered at a line end would show.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) {
      all_bytes += static_cast<char>(i);
    }
    ASSERT_EQ(save_text_file(path("bytes"), all_bytes), 0);
    EXPECT_EQ(load_text_file(path("bytes")), all_bytes);
  }

  TEST_F(FileUtils, SaveReplacesALongerFileCompletely) {
    // Writing 2 bytes over 4096 without truncation would leave 4094 old ones behind.
    write(path("state.json"), std::string(4096, 'x'));
    ASSERT_EQ(save_text_file(path("state.json"), "{}"), 0);
    EXPECT_EQ(read(path("state.json")), "{}");
    EXPECT_EQ(entries(), std::vector<std::string> {"state.json"});
  }

  TEST_F(FileUtils, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    EXPECT_EQ(save_text_file(path("missing/file"), "x"), -1);
    EXPECT_TRUE(entries().empty());
  }

  TEST_F(FileUtils, FailedWriteIsReportedAndKeepsTheOldFile) {
    write(path("veltrane.conf"), "port = 47989\n");
    // A file-size limit makes the write itself fail, even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // The old 13-byte file fits under 16 bytes and the new 1000 do not. Only the soft limit drops,
    // so it can be raised again without privileges. The ignored SIGXFSZ would otherwise end the
    // process instead of letting the write fail.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = save_text_file(path("veltrane.conf"), std::string(1000, 'y'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(read(path("veltrane.conf")), "port = 47989\n");
    EXPECT_EQ(entries(), std::vector<std::string> {"veltrane.conf"});
  }

  TEST_F(FileUtils, SaveKeepsPermissionsAndWritesThroughSymbolicLinks) {
    write(path("real.pem"), "old");
    ::chmod(path("real.pem").c_str(), 0600);
    // A relative target is resolved from the link's own directory, not from the working directory.
    fs::create_symlink("real.pem", path("link.pem"));

    // Renaming a temporary file onto the given path would replace the link itself, so the save has
    // to act on the file behind it.
    ASSERT_EQ(save_text_file(path("link.pem"), "new"), 0);
    EXPECT_TRUE(fs::is_symlink(path("link.pem")));
    EXPECT_EQ(read(path("real.pem")), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path("real.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }

  TEST_F(FileUtils, SaveWithAModeSetsItWhateverTheUmaskOrTheOldFile) {
    write(path("old.pem"), "old");
    ::chmod(path("old.pem").c_str(), 0644);
    // With umask 0 nothing is masked off, so a file created with wider default permissions would
    // show. The 0644 file covers the other case, a mode taken over from the old file.
    const mode_t old_umask = ::umask(0);
    const int made = save_text_file(path("new.pem"), "secret", 0600);
    const int replaced = save_text_file(path("old.pem"), "secret", 0600);
    ::umask(old_umask);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(replaced, 0);
    for (const char *name : {"new.pem", "old.pem"}) {
      struct stat info {};
      ASSERT_EQ(::stat(path(name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(read(path(name)), "secret");
    }
    EXPECT_EQ(entries(), (std::vector<std::string> {"new.pem", "old.pem"}));
  }

  TEST_F(FileUtils, StaleTemporaryFilesGoFromBesideTheFileItself) {
    // A child that has ended: no process has its id.
    pid_t ended = ::fork();
    if (ended == 0) {
      ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    // Until it is waited for, an ended child stays as a zombie and keeps its process id in use.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    auto temporary = [](pid_t pid, const std::string &rest) { return "apps.json.tmp." + std::to_string(pid) + rest; };
    fs::create_directory(path("real"));
    write(path("real/apps.json"), "{}");
    fs::create_symlink("real/apps.json", path("apps.json"));
    // A name carrying this process's own id counts as stale as well, although the process is
    // alive.
    const std::vector<std::string> stale {temporary(ended, ".0"), temporary(::getpid(), ".4")};
    // Kept in turn: a living process's file, a missing number, a number with a second part, an id
    // too large for any integer type here, and another file's temporary.
    const std::vector<std::string> kept {temporary(::getppid(), ".0"), temporary(ended, "."), temporary(ended, ".1.2"),
                                         "apps.json.tmp.99999999999999999999.0", "other.json.tmp.1.0"};
    for (const auto &name : stale) {
      write(dir_ / "real" / name, "partial");
    }
    for (const auto &name : kept) {
      write(dir_ / "real" / name, "partial");
    }
    // The name matches the stale pattern, but cleanup may remove files only, not a directory.
    fs::create_directory(dir_ / "real" / temporary(ended, ".9"));
    write(path(temporary(ended, ".1").c_str()), "beside the link, not the file");

    // The path is a link to real/apps.json, so cleanup has to search real/ and leave the link's
    // own directory alone.
    remove_stale_temporary_files(path("apps.json"));
    for (const auto &name : stale) {
      EXPECT_FALSE(fs::exists(dir_ / "real" / name)) << name;
    }
    for (const auto &name : kept) {
      EXPECT_TRUE(fs::exists(dir_ / "real" / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "real" / temporary(ended, ".9")));
    EXPECT_TRUE(fs::exists(path(temporary(ended, ".1").c_str())));
    EXPECT_EQ(read(path("real/apps.json")), "{}");
  }

  TEST_F(FileUtils, LoadOfAMissingFileIsEmptyAndLoggedAtDebugOnly) {
    auto log_file = path("log.txt");
    auto missing = path("nothing-here");
    {
      auto guard = logging::configure_logging(1, log_file);
      EXPECT_EQ(load_text_file(missing), "");
      // Pushes buffered lines out while logging is still configured; the file is read after the
      // guard is gone.
      logging::flush_sink();
    }
    auto lines = read(log_file);
    EXPECT_NE(lines.find("Debug: Missing file: " + missing), std::string::npos) << lines;
  }

  TEST_F(FileUtils, EnsureDirectoryExists) {
    write(path("plain"), "");
    // An existing regular file counts as success and stays as it is, so true does not prove that
    // the path is a directory.
    EXPECT_TRUE(ensure_directory_exists(path("plain")));
    EXPECT_TRUE(fs::is_regular_file(path("plain")));

    EXPECT_TRUE(ensure_directory_exists(path("a/b/c")));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));

    // A component that is a regular file cannot hold a directory.
    EXPECT_THROW(ensure_directory_exists(path("plain/sub")), fs::filesystem_error);
  }

  TEST(ParentDirectoryOf, StripsTrailingSlashesFirst) {
    // "x/y///" becomes "x/y" and then "x"; "a//" becomes "a", which has no parent part. "/var"
    // keeps the root as its parent, while "/" itself yields an empty string.
    const std::pair<const char *, const char *> cases[] {
      {"/var/lib/app/", "/var/lib"},
      {"/var", "/"},
      {"plain", ""},
      {"/", ""},
      {"", ""},
      {"x/y///", "x"},
      {"a//", ""},
    };
    for (auto [input, expected] : cases) {
      EXPECT_EQ(parent_directory_of(input), expected) << input;
    }
  }

}  // namespace
