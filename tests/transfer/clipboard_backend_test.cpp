// The helper back-end against small scripted helpers: what counts as an
// answer, the deadline, cancelling, retirement of earlier helpers, the
// busy limit, what the helper inherits, and where the helper is looked for.
#include "transfer/clipboard_helper_backend.h"

#include "platform/script_env.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace {

  using namespace std::chrono_literals;
  using clipboard::offer_result;
  using clipboard::paste_gesture;
  using clipboard::receipt_status;

  constexpr auto unavailable = offer_result(receipt_status::unavailable);

  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // has reaped still exists, so a false result for a helper also shows that the back-end reaped
  // it. Without the check for pid > 0, 0 or -1 would address whole groups of processes.
  bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
  }

  // Helpers written as shell scripts into a private directory; each run
  // first appends its process id to "pids". The back-end's clock moves only
  // when a test moves it.
  class scripted_helpers {
  public:
    // Added to base_ at each reading of the back-end's clock, so a test can move time between
    // calls or, from the cancel callback, in the middle of one.
    std::chrono::milliseconds skew {0};

    // Later offers run this script.
    void use(const std::string &body) {
      // Each script gets a file of its own, so a new one never overwrites one that a running
      // helper is still reading. $$ stays the same across exec, so the recorded number is also
      // that of the sleep that follows.
      helper_ = test_support::write_script(dir_, "helper-" + std::to_string(++scripts_), "echo $$ >> '" + (dir_ / "pids").string() + "'\n" + body);
    }

    // Both functions look at this object when called, so a later use() or change of skew reaches
    // an existing back-end. The back-end must therefore go before this object does, which
    // declaring it second ensures.
    std::unique_ptr<clipboard::linux_backend> make_backend() {
      return std::make_unique<clipboard::linux_backend>([this] { return base_ + skew; },
                                                        [this]() -> std::optional<std::string> { return helper_.string(); });
    }

    // In order of starting, so [1] is the second helper. Without the file, before a script has
    // run, the list is empty.
    std::vector<pid_t> spawned() const {
      std::vector<pid_t> pids;
      std::ifstream in(dir_ / "pids");
      for (pid_t pid; in >> pid;) {
        pids.push_back(pid);
      }
      return pids;
    }

    const std::filesystem::path &script() const { return helper_; }

  private:
    test_support::temp_directory dir_ {"clipboard-backend"};
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::filesystem::path helper_;
    int scripts_ = 0;
  };

  // Never cancels, except after a minute of real time: a helper the back-end
  // failed to judge must not hang the suite.
  std::function<bool()> never_cancelled() {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    return [give_up] { return std::chrono::steady_clock::now() > give_up; };
  }

  const std::string serve_on = "exec sleep 60";  // keeps holding the clipboard

}  // namespace

// The back-end's clock stands still here, so no case can run into the answer deadline. A refusal
// has to come from what the helper wrote or closed, or from the minute limit in never_cancelled.
TEST(ClipboardHelperBackend, OnlyAWholeStatusLineAfterAllTheTextCounts) {
  // 1,048,576 bytes are more than a socket buffer takes by default on Linux, so a helper that
  // never reads leaves part of the text unsent when it answers.
  const std::string mebibyte(1 << 20, 'x');
  struct case_t {
    const char *name;
    std::string script;
    std::string text;
    std::uint32_t result;
  };
  // The digit selects the gesture: 1 the default one, 2 Ctrl+Shift+V, 3 Shift+Insert; 4 and 12 are
  // refused. '%070d' writes seventy zeros, six more than the 64 bytes of the case's name.
  const case_t cases[] = {
    {"READY 1", "cat >/dev/null\nprintf 'READY 1\\n'\n" + serve_on, "hello", offer_result(receipt_status::ready)},
    {"READY 3 after 1 MiB", "cat >/dev/null\nprintf 'READY 3\\n'\n" + serve_on, mebibyte, offer_result(receipt_status::ready, paste_gesture::shift_insert)},
    {"empty text: input ends at once", "cat >/dev/null\nprintf 'READY 2\\n'\n" + serve_on, "", offer_result(receipt_status::ready, paste_gesture::ctrl_shift_v)},
    {"UNSUPPORTED", "cat >/dev/null\nprintf 'UNSUPPORTED\\n'", "hello", offer_result(receipt_status::unsupported)},
    {"answer before all the text was sent", "printf 'READY 2\\n'\n" + serve_on, mebibyte, unavailable},
    {"lower case", "cat >/dev/null\nprintf 'ready 1\\n'\n" + serve_on, "hello", unavailable},
    {"another digit", "cat >/dev/null\nprintf 'READY 4\\n'\n" + serve_on, "hello", unavailable},
    {"two digits", "cat >/dev/null\nprintf 'READY 12\\n'\n" + serve_on, "hello", unavailable},
    {"further bytes in the same write", "cat >/dev/null\nprintf 'READY 1\\nX'\n" + serve_on, "hello", unavailable},
    {"no newline, then exits", "cat >/dev/null\nprintf 'READY 1'", "hello", unavailable},
    {"over 64 bytes without a newline", "cat >/dev/null\nprintf '%070d' 0\n" + serve_on, "hello", unavailable},
    {"exits at once", "exit 0", "hello", unavailable},
    {"closes its output and stays", "cat >/dev/null\nexec >&-\n" + serve_on, "hello", unavailable},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted_helpers helpers;
    helpers.use(c.script);
    auto backend = helpers.make_backend();
    EXPECT_EQ(backend->offer_text(c.text, never_cancelled()), c.result);
    auto spawned = helpers.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    if (clipboard::result_status(c.result) == receipt_status::ready) {
      // The helper that answered keeps running: it holds the clipboard.
      EXPECT_EQ(backend->current_pid(), spawned[0]);
      EXPECT_TRUE(alive(spawned[0]));
    }
    else {
      // Most refused scripts would sleep on for a minute, so the offer itself must have ended and
      // reaped the helper before it returned.
      EXPECT_EQ(backend->current_pid(), -1);
      EXPECT_FALSE(alive(spawned[0]));
    }
  }
}

TEST(ClipboardHelperBackend, SilenceForTheAnswerTimeFailsAndEndsTheHelper) {
  scripted_helpers helpers;
  // It ignores termination: only SIGKILL ends it.
  helpers.use("trap '' TERM\ncat >/dev/null\n" + serve_on);
  auto backend = helpers.make_backend();
  int asked = 0;
  auto clock_moves = [&] {
    // Asked on every cycle; once the helper runs, the clock moves to just
    // before the deadline, then onto it.
    if (helpers.spawned().empty()) {
      return false;
    }
    ++asked;
    // The first cycle with a running helper sets 2499 ms, which must not end the wait; the second
    // sets 2500 ms, which must. Exactly two calls thus place the limit at 2500 ms: one call would
    // mean it fired early, a third that it fired late.
    helpers.skew = asked == 1 ? 2499ms : 2500ms;
    return false;
  };
  EXPECT_EQ(backend->offer_text("hello", clock_moves), unavailable);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(helpers.spawned().size(), 1u);
  // An ignored signal stays ignored across exec, so sleep disregards SIGTERM just as the shell
  // does.
  EXPECT_FALSE(alive(helpers.spawned()[0]));
}

TEST(ClipboardHelperBackend, CancellingEndsTheWaitAtOnceAndKeepsTheCurrentHelper) {
  scripted_helpers helpers;
  helpers.use("cat >/dev/null\nprintf 'READY 1\\n'\n" + serve_on);
  auto backend = helpers.make_backend();
  ASSERT_EQ(backend->offer_text("first", never_cancelled()), offer_result(receipt_status::ready));
  const auto holder = backend->current_pid();

  // This helper takes the text but never answers, and the clock stands still, so cancelling is
  // what ends the offer.
  helpers.use("cat >/dev/null\n" + serve_on);
  int asked_after_cancel = 0;
  auto cancel_once_running = [&] {
    // The first helper's pid is already in the file; two entries mean that the second script has
    // started.
    if (helpers.spawned().size() < 2) {
      return false;
    }
    ++asked_after_cancel;
    return true;
  };
  EXPECT_EQ(backend->offer_text("second", cancel_once_running), unavailable);
  // The cycle that saw the cancel was the last.
  EXPECT_EQ(asked_after_cancel, 1);
  EXPECT_FALSE(alive(helpers.spawned()[1]));
  // A helper takes over only once it has answered, so the failed offer leaves the first one
  // current and does not retire it.
  EXPECT_EQ(backend->current_pid(), holder);
  EXPECT_TRUE(alive(holder));
  EXPECT_TRUE(backend->retiring_pids().empty());

  // Cancelled before anything runs: nothing is spawned.
  EXPECT_EQ(backend->offer_text("third", [] { return true; }), unavailable);
  EXPECT_EQ(helpers.spawned().size(), 2u);
}

TEST(ClipboardHelperBackend, AnEarlierHelperRetiresAndIsKilledTwelveSecondsAfterTheNewerAnswered) {
  scripted_helpers helpers;
  helpers.use("cat >/dev/null\nprintf 'READY 1\\n'\n" + serve_on);
  auto backend = helpers.make_backend();
  ASSERT_EQ(backend->offer_text("first", never_cancelled()), offer_result(receipt_status::ready));
  helpers.skew = 1000ms;
  ASSERT_EQ(backend->offer_text("second", never_cancelled()), offer_result(receipt_status::ready));
  const auto spawned = helpers.spawned();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(backend->current_pid(), spawned[1]);
  EXPECT_EQ(backend->retiring_pids(), std::vector<pid_t> {spawned[0]});

  // The second helper answered at 1000 ms, and the twelve seconds run from there: at 12999 ms the
  // first one must still live, at 13000 ms it must be gone. Counted from its own answer at 0 ms,
  // it would already have been killed at the first of these checks.
  helpers.skew = 1000ms + 11999ms;
  backend->reap();
  EXPECT_EQ(backend->retiring_pids(), std::vector<pid_t> {spawned[0]});
  EXPECT_TRUE(alive(spawned[0]));

  helpers.skew = 1000ms + 12000ms;
  backend->reap();
  EXPECT_TRUE(backend->retiring_pids().empty());
  EXPECT_FALSE(alive(spawned[0]));
  EXPECT_TRUE(alive(spawned[1]));

  // A current helper that ends on its own is let go at the next reap; the
  // end of the back-end ends the rest.
  kill(spawned[1], SIGTERM);
  // Real time has to pass here, since the signal takes a moment to work and current_pid() changes
  // only when a reap notices the end.
  for (auto give_up = std::chrono::steady_clock::now() + 30s; backend->current_pid() > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
    backend->reap();
  }
  EXPECT_EQ(backend->current_pid(), -1);
}

TEST(ClipboardHelperBackend, MoreThanThreeRetiringHelpersMakeItBusyUntilOneEnds) {
  scripted_helpers helpers;
  helpers.use("cat >/dev/null\nprintf 'READY 1\\n'\n" + serve_on);
  auto backend = helpers.make_backend();
  // The first offer fills the current place and each of the other four retires its predecessor,
  // which leaves one current and four retiring. The fifth still passes because it starts with
  // three retiring; the sixth meets four and is answered busy without a spawn, so the count of
  // pids stays at five.
  for (int paste = 0; paste < 5; ++paste) {
    ASSERT_EQ(backend->offer_text("text", never_cancelled()), offer_result(receipt_status::ready)) << paste;
  }
  ASSERT_EQ(backend->retiring_pids().size(), 4u);
  EXPECT_EQ(backend->offer_text("text", never_cancelled()), offer_result(receipt_status::busy));
  EXPECT_EQ(helpers.spawned().size(), 5u);

  // The reap at the start of the next offer finds the one that ended.
  const auto ending = backend->retiring_pids()[1];
  kill(ending, SIGKILL);
  for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    siginfo_t info {};
    // WNOWAIT leaves the ended child unreaped, so the back-end can still collect it itself. With
    // WNOHANG the call also returns 0 while the child runs, and then si_pid is 0, hence the second
    // test.
    if (waitid(P_PID, ending, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == ending) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The reap lowers the four retiring helpers to three, so the offer is accepted, and the helper
  // it replaces makes four again.
  EXPECT_EQ(backend->offer_text("text", never_cancelled()), offer_result(receipt_status::ready));
  EXPECT_EQ(backend->retiring_pids().size(), 4u);

  // Taken before stopping, this list holds all six helpers: the current one, the four retiring and
  // the one killed above.
  const auto running = helpers.spawned();
  backend->stop_all();
  EXPECT_EQ(backend->current_pid(), -1);
  for (auto pid : running) {
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

TEST(ClipboardHelperBackend, TheHelperGetsOnlyItsThreeStandardDescriptors) {
  namespace fs = std::filesystem;
  scripted_helpers helpers;
  helpers.use("cat >/dev/null\nprintf 'READY 1\\n'\n" + serve_on);
  // A descriptor of the host that is not close-on-exec.
  const int inheritable = open("/dev/null", O_RDONLY);
  // Shows that the open worked and did not land on 0, 1 or 2, which the helper has in any case.
  // The descriptor stays open until the offer is over, so it exists while the helper is started.
  ASSERT_GE(inheritable, 3);
  auto backend = helpers.make_backend();
  EXPECT_EQ(backend->offer_text("hello", never_cancelled()), offer_result(receipt_status::ready));
  close(inheritable);

  // Listed from outside once the shell has become the serving program, so
  // neither the shell's own redirections nor the listing show up.
  const auto process = fs::path("/proc") / std::to_string(backend->current_pid());
  for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    std::ifstream cmdline(process / "cmdline");
    std::string first;
    // Arguments in cmdline are separated by NUL bytes, so this reads the program name alone; it
    // turns into "sleep" once exec has happened.
    std::getline(cmdline, first, '\0');
    if (first == "sleep") {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::map<int, std::string> targets;
  for (const auto &entry : fs::directory_iterator(process / "fd")) {
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error).string();
    // The shell may have left the script it read open.
    if (!error && target != helpers.script().string()) {
      targets[std::stoi(entry.path().filename().string())] = target;
    }
  }
  // Input is a socket, output the pipe that carries the status line, and errors are discarded. A
  // fourth entry would mean that the host's inheritable descriptor had come through.
  ASSERT_EQ(targets.size(), 3u) << testing::PrintToString(targets);
  EXPECT_EQ(targets[0].rfind("socket:", 0), 0u) << targets[0];
  EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u) << targets[1];
  EXPECT_EQ(targets[2], "/dev/null");
}

TEST(ClipboardHelperBackend, WithoutAHelperTheHostsBackEndAnswersUnsupportedAndSpawnsNothing) {
  // Nothing named like the helper lies beside this test or in its libexec.
  auto backend = clipboard::make_backend();
  EXPECT_EQ(backend->offer_text("hello", never_cancelled()), offer_result(receipt_status::unsupported));
  // waitpid on -1 fails with ECHILD only when this process has no child at all, running or ended.
  // That proves no helper was spawned, provided that earlier tests left none behind. errno is
  // cleared so an old value cannot pass for the answer.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(clipboard::backend_supported());
}

TEST(ClipboardHelperBackend, TheHelperIsLookedForBesideTheExecutableThenInLibexec) {
  namespace fs = std::filesystem;
  test_support::temp_directory root {"clipboard-lookup"};
  const auto executable = (root / "bin" / "veltrane").string();
  const auto beside = (root / "bin" / "veltrane-clipboard").string();
  // The ".." stays in the expected text, because the result is compared as a string and not as a
  // resolved path.
  const auto libexec = (root / "bin" / "../libexec/veltrane/veltrane-clipboard").string();

  enum class kind { none, program, not_executable, directory, link_to_program };
  struct case_t {
    const char *name;
    kind at_beside;
    kind at_libexec;
    std::optional<std::string> found;
  };
  const case_t cases[] = {
    {"beside only", kind::program, kind::none, beside},
    {"libexec only, path as joined", kind::none, kind::program, libexec},
    {"both: beside first", kind::program, kind::program, beside},
    {"beside not executable", kind::not_executable, kind::program, libexec},
    {"beside a directory", kind::directory, kind::program, libexec},
    {"beside a link to a program", kind::link_to_program, kind::none, beside},
    {"none", kind::none, kind::not_executable, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case put in either place, since a leftover program in bin would win
    // over libexec.
    fs::remove_all(root.path());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "libexec" / "veltrane");
    test_support::write_script(root, "program", "exit 0");
    for (auto [path, what] : {std::pair {beside, c.at_beside}, std::pair {libexec, c.at_libexec}}) {
      switch (what) {
        case kind::none:
          break;
        case kind::program:
          fs::copy_file(root / "program", path);
          fs::permissions(path, fs::perms::owner_all);
          break;
        case kind::not_executable:
          // A file created this way has no execute permission, so the search must pass it by
          // despite its script header.
          std::ofstream(path) << "#!/bin/sh\n";
          break;
        case kind::directory:
          // Directories normally carry execute permission too, so a check of permission alone
          // would accept this one.
          fs::create_directory(path);
          break;
        case kind::link_to_program:
          // The link counts as a program because its target is one, and the expected result is the
          // link's own path, not the target's.
          fs::create_symlink(root / "program", path);
          break;
      }
    }
    EXPECT_EQ(clipboard::find_helper_program(executable), c.found);
  }
}
