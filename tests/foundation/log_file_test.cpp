#include "foundation/log_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

  class LogFile: public ::testing::Test {
  protected:
    void SetUp() override {
      directory_ = fs::temp_directory_path() / ("log-file-" + std::to_string(::getpid()));
      fs::create_directories(directory_);
      path_ = directory_ / "veltrane.log";
      older_ = directory_ / "veltrane.log.1";
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_, path_, older_;
  };

  // A line of exactly `size` bytes with its line break.
  std::string line_of(char mark, std::size_t size) {
    return std::string(size - 1, mark);
  }

  // A file that a turnover which lost the full file started: its first
  // line, then the warning that says so.
  std::string started_after_a_loss(const std::string &text, const std::string &first) {
    const auto first_end = text.find('\n');
    const auto warning_at = text.find("]: Warning: ", first_end);
    return text.substr(0, first_end) == first && warning_at != std::string::npos && text.back() == '\n'
             ? text.substr(warning_at + 12, text.size() - warning_at - 13)
             : "not started after a loss: " + text;
  }

}  // namespace

TEST_F(LogFile, OpeningEmptiesTheFileAndDropsTheOlderOne) {
  test_files::write(path_, "last run\n");
  test_files::write(older_, "run before\n");
  logging::log_file file {path_.string(), 1000};
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(test_files::read(path_), "");
  EXPECT_FALSE(fs::exists(older_));

  logging::log_file nowhere {(directory_ / "missing" / "veltrane.log").string(), 1000};
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_EQ(nowhere.open_error(), ENOENT);
  nowhere.write_line("dropped");
  logging::log_file folder {directory_.string(), 1000};
  EXPECT_FALSE(folder.is_open());
  EXPECT_EQ(folder.open_error(), EISDIR);
}

TEST_F(LogFile, AFullFileMovesToTheOlderOneWhichItReplaces) {
  logging::log_file file {path_.string(), 100};
  const auto a = line_of('a', 60), b = line_of('b', 40), c = line_of('c', 30), d = line_of('d', 250);
  file.write_line(a);
  file.write_line(b + "\n");  // exactly the limit, one line break
  EXPECT_EQ(test_files::read(path_), a + "\n" + b + "\n");
  EXPECT_FALSE(fs::exists(older_));

  file.write_line(c);
  EXPECT_EQ(test_files::read(older_), a + "\n" + b + "\n");
  EXPECT_EQ(test_files::read(path_), c + "\n");

  // Longer than the limit: a file of its own; the one before it is gone.
  file.write_line(d);
  EXPECT_EQ(test_files::read(older_), c + "\n");
  EXPECT_EQ(test_files::read(path_), d + "\n");
  file.write_line(a);
  EXPECT_EQ(test_files::read(older_), d + "\n");
  EXPECT_EQ(test_files::read(path_), a + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 2);
}

// The log page and its owner read the file while it turns over.
TEST_F(LogFile, TheFileIsThereAndHoldsLinesAtEveryMomentOfATurnover) {
  logging::log_file file {path_.string(), 200};
  file.write_line("first");
  std::atomic<bool> done {false};
  std::atomic<int> looks {0}, missing {0}, empty {0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code error;
      const auto size = fs::file_size(path_, error);
      ++looks;
      missing += error ? 1 : 0;
      empty += !error && size == 0 ? 1 : 0;
    }
  });
  for (int line = 0; line < 20000; ++line) {
    file.write_line(line_of('x', 50));
  }
  done = true;
  watcher.join();
  EXPECT_GT(looks, 0);
  EXPECT_EQ(missing, 0) << "of " << looks << " looks";
  EXPECT_EQ(empty, 0) << "of " << looks << " looks";
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 2);
}

namespace {

  // Numbered lines of 50 bytes: "line 000042" and padding.
  std::string numbered(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "line %06d ", number);
    return text + std::string(50 - 1 - 11, '.');
  }

  // The numbers of the lines in `text`, in order.
  std::vector<int> numbers_in(const std::string &text) {
    std::vector<int> numbers;
    for (std::size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1)) {
      numbers.push_back(std::stoi(text.substr(at + 5, 6)));
    }
    return numbers;
  }

  // The numbers of the lines in `text` run on without a gap to `last`.
  void expect_kept_to(const std::string &text, int last) {
    const auto kept = numbers_in(text);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), last);
    for (std::size_t at = 1; at < kept.size(); ++at) {
      ASSERT_EQ(kept[at], kept[at - 1] + 1) << "a gap after line " << kept[at - 1];
    }
  }

}  // namespace

// Where no second name can be made for the full file, it moves to the older
// one by name: its lines are kept, as with a file system that has no hard
// links (exFAT, FAT).
TEST_F(LogFile, AHiddenNameTakenByADirectoryLosesNoLines) {
  constexpr std::uint64_t limit = 1000;
  constexpr int lines = 500;
  for (const char *taken : {".veltrane.log.old", ".veltrane.log.new"}) {
    SCOPED_TRACE(taken);
    fs::remove_all(directory_);
    fs::create_directories(directory_ / taken);
    {
      logging::log_file file {path_.string(), limit};
      for (int line = 0; line < lines; ++line) {
        file.write_line(numbered(line));
      }
    }
    ASSERT_TRUE(fs::exists(older_));
    const auto older = test_files::read(older_), newer = test_files::read(path_);
    EXPECT_GT(older.size() + 50, limit) << "the older file is not a full one";
    expect_kept_to(older + newer, lines - 1);
    EXPECT_TRUE(fs::is_directory(directory_ / taken));
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 3);
  }
}

// Whatever someone puts at a hidden name beside the log once it is open (a
// FIFO with a reader, a symbolic link to a file elsewhere) is neither written
// nor followed, nor does it take the log's name.
TEST_F(LogFile, WhatStandsAtAHiddenNameNeitherTakesNorSendsTheLog) {
  const auto elsewhere = fs::path(directory_.string() + "-elsewhere");
  for (const char *hidden : {".veltrane.log.new", ".veltrane.log.old"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(hidden) + (fifo ? " a FIFO" : " a link"));
      fs::remove_all(directory_);
      fs::create_directories(directory_);
      test_files::write(elsewhere, "kept\n");
      logging::log_file file {path_.string(), 1000};
      int reader = -1;
      if (fifo) {
        ASSERT_EQ(::mkfifo((directory_ / hidden).c_str(), 0600), 0);
        reader = ::open((directory_ / hidden).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
      else {
        fs::create_symlink(elsewhere, directory_ / hidden);
      }
      for (int line = 0; line < 100; ++line) {
        file.write_line(numbered(line));
      }
      EXPECT_EQ(fs::symlink_status(path_).type(), fs::file_type::regular);
      expect_kept_to(test_files::read(older_) + test_files::read(path_), 99);
      EXPECT_EQ(test_files::read(elsewhere), "kept\n");
      if (reader >= 0) {
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO got lines of the log";
        ::close(reader);
      }
    }
  }
  fs::remove(elsewhere);
}

// A turnover that cannot keep the full file as veltrane.log.1 says why, once
// until a turnover keeps it again; the file keeps its bound.
TEST_F(LogFile, ATurnoverThatLosesTheFullFileSaysWhyOnce) {
  logging::log_file file {path_.string(), 100};
  fs::create_directory(older_);
  const auto a = line_of('a', 60), b = line_of('b', 60), c = line_of('c', 60);
  const auto lost = "The log could not keep its full file as [" + older_.string() +
                    "]: Is a directory. Until it can, the lines of each full log are lost";
  file.write_line(a);
  EXPECT_FALSE(file.take_console_warning());
  file.write_line(b);
  EXPECT_EQ(file.take_console_warning(), lost);
  EXPECT_EQ(started_after_a_loss(test_files::read(path_), b), lost);
  file.write_line(c);
  EXPECT_FALSE(file.take_console_warning()) << "said twice";
  EXPECT_EQ(started_after_a_loss(test_files::read(path_), c), lost) << "the file no longer says why";

  fs::remove(older_);
  file.write_line(a);
  EXPECT_FALSE(file.take_console_warning());
  EXPECT_EQ(started_after_a_loss(test_files::read(older_), c), lost);
  EXPECT_EQ(test_files::read(path_), a + "\n");
  fs::remove(older_);
  fs::create_directory(older_);
  file.write_line(b);
  EXPECT_EQ(file.take_console_warning(), lost) << "not said again after a turnover that worked";
  EXPECT_TRUE(fs::is_directory(older_));
}

TEST_F(LogFile, ALogRemovedByHandIsBackAfterTheNextTurnover) {
  logging::log_file file {path_.string(), 1000};
  file.write_line("before");
  fs::remove(path_);
  for (int line = 0; line < 30; ++line) {
    file.write_line(numbered(line));
  }
  ASSERT_TRUE(fs::exists(path_));
  const auto kept = numbers_in(test_files::read(path_));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 29);
  file.write_line("after");
  const auto text = test_files::read(path_);
  EXPECT_EQ(text.substr(text.size() - 6), "after\n");
}

// With no descriptor left for a new file the full one is emptied in place,
// and the older file stays as it was.
TEST_F(LogFile, NoDescriptorLeftKeepsTheOlderFile) {
  logging::log_file file {path_.string(), 100};
  const auto a = line_of('a', 60), b = line_of('b', 60), c = line_of('c', 60);
  file.write_line(a);
  file.write_line(b);
  ASSERT_EQ(test_files::read(older_), a + "\n");

  rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit tight = old_limit;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) {
    taken.push_back(fd);
  }
  file.write_line(c);
  for (const int fd : taken) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const auto lost = "The log could not keep its full file as [" + older_.string() +
                    "]: Too many open files. Until it can, the lines of each full log are lost";
  EXPECT_EQ(test_files::read(older_), a + "\n");
  EXPECT_EQ(started_after_a_loss(test_files::read(path_), c), lost);
  EXPECT_EQ(file.take_console_warning(), lost);
}

TEST_F(LogFile, WritesRefusedByTheDiskResumeOnLinesOfTheirOwn) {
  // A file size limit refuses writes as a full disk does, a part of a line first.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  logging::log_file file {path_.string(), 1 << 20};
  file.write_line("first");
  rlimit tight = old_limit;
  tight.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  file.write_line("cut short");
  file.write_line("refused");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  file.write_line("written again");
  EXPECT_EQ(test_files::read(path_), "first\ncut \nwritten again\n");
}

// The file standard output goes to is the console's: the log leaves it to
// the console. The one standard error goes to, as with `2>>`, belongs to
// whoever redirected it: written on after what it holds, never emptied,
// renamed or removed.
TEST_F(LogFile, TheConsolesOwnFilesAreNeverTurnedOver) {
  test_files::write(path_, "before the host\n");
  for (const int console : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(console == STDOUT_FILENO ? "standard output" : "standard error");
    const int saved = ::dup(console);
    const int redirected = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(redirected, 0);
    ::dup2(redirected, console);
    ::close(redirected);
    {
      logging::log_file file {path_.string(), 100};
      EXPECT_EQ(file.is_standard_output(), console == STDOUT_FILENO);
      EXPECT_EQ(file.is_open(), console == STDERR_FILENO);
      EXPECT_EQ(file.open_error(), 0);
      for (int line = 0; line < 10; ++line) {
        file.write_line(numbered(line));
      }
    }
    ::dup2(saved, console);
    ::close(saved);
  }
  const auto text = test_files::read(path_);
  EXPECT_EQ(text.substr(0, 16), "before the host\n");
  EXPECT_EQ(numbers_in(text), (std::vector<int> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}
