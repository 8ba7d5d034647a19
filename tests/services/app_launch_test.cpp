// Launching and stopping applications for real: commands run, process groups
// are signalled and the marker files of preparation and undo commands are
// checked on disk.

#include "services/app_runner.h"
#include "stream/launch_session.h"

#include "foundation/test_files.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

  // Gone, or a zombie that nothing will run again.
  bool process_ended(pid_t pid) {
    // A missing stat file makes getline fail, which counts as ended: the kernel drops the /proc
    // entry once the process has been reaped.
    std::ifstream stat {"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    if (!std::getline(stat, line)) {
      return true;
    }
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // spaces or brackets. Searching from the right copes with that: in "42 (a) b) Z 1" the last
    // ')' is the one before " Z", and two characters further is the "Z".
    auto state = line.substr(line.rfind(')') + 2, 1);
    return state == "Z" || state == "X";
  }

  using test_support::eventually;

  // The launch functions work on one application list and one running application for the whole
  // process, so each test has to leave nothing running. TearDown also runs after a failed ASSERT,
  // and before dir_ is destroyed, so undo commands still find the directory they write to.
  class AppLaunch: public ::testing::Test {
  protected:
    void TearDown() override { stop_app(); }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // Every "@" in the text stands for the test's directory.
    std::string here(std::string text) const {
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, dir_.path().string());
      }
      return text;
    }

    // Takes one or more entries separated by commas and wraps them in a complete applications
    // file. The "@" signs are replaced before writing, so commands and undo lines can name files
    // in the test's directory.
    void load(const std::string &apps) {
      auto file = path("apps.json");
      test_files::write(file, here(R"({"env": {}, "apps": [)" + apps + "]}"));
      reload_apps(file);
    }

    // Ids are computed when the file is loaded, so tests look them up by name. The 0 returned for
    // an unknown name is also what app_is_running gives when nothing runs, so the added failure is
    // what tells the two apart.
    int id_of(const std::string &name) const {
      for (const auto &entry : proc::app_entries()) {
        if (entry.name == name) {
          return std::stoi(entry.id);
        }
      }
      ADD_FAILURE() << "no application " << name;
      return 0;
    }

    bool exists(const std::string &name) const { return fs::exists(dir_ / name); }

    // The shell creates the file when it sets up the redirection and fills it only when echo runs,
    // so waiting for mere existence could read an empty file. If the wait times out, stoi throws
    // on the empty text and the test ends there.
    pid_t pid_in(const std::string &name) const {
      EXPECT_TRUE(eventually([&] { return !test_files::read(dir_ / name).empty(); })) << name;
      return std::stoi(test_files::read(dir_ / name));
    }

    test_support::temp_directory dir_ {"veltrane-launch"};
  };

  // A leader that ignores SIGTERM, with a child and a grandchild that do too,
  // so only the group kill after the grace time ends them.
  const char *process_tree_script = R"(trap '' TERM
env > @/env.txt
sleep 300 &
echo $! > @/child.pid
sh -c 'sleep 300 & echo $! > @/grandchild.pid; wait' &
echo $$ > @/leader.pid
wait
)";

  TEST_F(AppLaunch, StopEndsTheWholeProcessGroupThenRunsTheUndoCommand) {
    test_files::write(path("tree.sh"), here(process_tree_script));
    load(R"({"name": "Tree", "cmd": "/bin/sh @/tree.sh", "exit-timeout": 1,
             "prep-cmd": [{"do": "touch @/prep.marker", "undo": "touch @/undo.marker"}]})");
    int id = id_of("Tree");

    // The stream's own launch record, as the pairing protocol hands it over.
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->width = 1920;
    launch->height = 1080;
    launch->fps = 60;
    launch->hdr_enabled = true;
    // The two halves are packed as 3 above bit 16 and 6 below it, 196614 in all; the environment
    // check further down expects this to reach the application as "5.1".
    launch->surround_info = (3 << 16) | 6;
    launch->surround_params = "params";
    ASSERT_EQ(launch_app(id, launch), 0);
    // Checked without polling: preparation commands must have finished by the time launch_app
    // returns. The pid files come from the main command, which runs on in the background, so those
    // are waited for.
    EXPECT_TRUE(exists("prep.marker"));
    pid_t leader = pid_in("leader.pid");
    pid_t child = pid_in("child.pid");
    pid_t grandchild = pid_in("grandchild.pid");
    EXPECT_EQ(app_is_running(), id);
    EXPECT_EQ(proc::app_runner::launched_app_name(), "Tree");

    // The script writes env.txt before any pid file, so the file is complete once the pids have
    // been read.
    auto env = test_files::read(path("env.txt"));
    for (auto expected : {"VELTRANE_APP_ID=" + std::to_string(id), std::string {"VELTRANE_APP_NAME=Tree"},
                          std::string {"VELTRANE_CLIENT_WIDTH=1920"}, std::string {"VELTRANE_CLIENT_FPS=60"},
                          std::string {"VELTRANE_CLIENT_HDR=true"}, std::string {"VELTRANE_CLIENT_HOST_AUDIO=false"},
                          std::string {"VELTRANE_CLIENT_AUDIO_CONFIGURATION=5.1"},
                          std::string {"VELTRANE_CLIENT_AUDIO_SURROUND_PARAMS=params"}}) {
      // The appended newline anchors the end of the value, so that "VELTRANE_CLIENT_FPS=60" is not
      // satisfied by a line ending in 600.
      EXPECT_NE(env.find(expected + "\n"), std::string::npos) << expected;
    }
    EXPECT_FALSE(exists("undo.marker"));

    log_capture log;
    // The call has to outlast the exit-timeout of 1, because the whole tree ignores SIGTERM, and
    // then run the undo command before it returns: the marker is checked directly afterwards. The
    // processes are polled instead, since a killed process may take a moment to disappear.
    stop_app();
    EXPECT_TRUE(log.contains("Warning: App did not fully exit within the timeout."));
    EXPECT_TRUE(exists("undo.marker"));
    EXPECT_TRUE(eventually([&] { return process_ended(leader) && process_ended(child) && process_ended(grandchild); }));
    EXPECT_EQ(app_is_running(), 0);

    // With nothing left to stop, a second call must be silent; a fresh capture keeps the first
    // stop's warning out of the comparison.
    log_capture second;
    stop_app();
    EXPECT_EQ(second.text(), "");
  }

  // The first command completes, the second has no "do" and counts as completed, and the third
  // exits with 3. Undo therefore runs for the first two but not for the third, whose own step
  // never succeeded.
  TEST_F(AppLaunch, FailedPreparationUndoesWhatCompleted) {
    load(R"({"name": "Prep", "cmd": "sleep 300", "prep-cmd": [
               {"do": "touch @/first.do", "undo": "touch @/first.undo"},
               {"undo": "touch @/only-undo.undo"},
               {"do": "sh -c \"exit 3\"", "undo": "touch @/third.undo"}]})");

    log_capture log;
    // The empty braces pass a null launch record, so an application can be launched without a
    // stream behind it.
    EXPECT_EQ(launch_app(id_of("Prep"), {}), -1);
    EXPECT_TRUE(log.contains("Error: [sh -c \"exit 3\"] failed with code [3]"));
    EXPECT_TRUE(exists("first.undo"));
    EXPECT_TRUE(exists("only-undo.undo"));
    EXPECT_FALSE(exists("third.undo"));
    EXPECT_EQ(app_is_running(), 0);
  }

  TEST_F(AppLaunch, AFailedLaunchSaysWhichCommandFailedAndWhy) {
    load(R"({"name": "Quoted", "cmd": "sleep 300", "prep-cmd": [{"do": "sh -c 'exit 0'"}]},
            {"name": "Missing", "cmd": "sleep 300", "prep-cmd": [{"do": "no-such-veltrane-program --now"}]},
            {"name": "Main", "cmd": "no-such-veltrane-program --now"})");
    // "Missing" and "Main" name the same absent program, so only the word "preparation" in the
    // reason shows which step failed. A program that ran and returned a code is worded differently
    // from one that could not be started.
    const std::pair<const char *, std::string> cases[] = {
      // Single quotes group nothing: the shell gets "'exit" and fails on it.
      {"Quoted", "preparation command [sh -c 'exit 0'] failed with code [2]"},
      {"Missing", "preparation command [no-such-veltrane-program --now] could not run: No such file or directory"},
      {"Main", "command [no-such-veltrane-program --now] could not run: No such file or directory"},
    };
    for (const auto &[name, reason] : cases) {
      // The old text shows that a failure replaces what the caller's string held. After the loop
      // the same start value shows that it is cleared when no command was to blame.
      std::string failure = "left from before";
      EXPECT_EQ(launch_app(id_of(name), {}, &failure), -1) << name;
      EXPECT_EQ(failure, reason);
    }
    std::string failure = "left from before";
    // Adding 1 gives an id that no entry in this file has. The result is 404 here, against -1 for
    // an application that was found but failed to start.
    EXPECT_EQ(launch_app(id_of("Main") + 1, {}, &failure), 404);
    EXPECT_EQ(failure, "") << "an unknown id has no command to blame";
  }

  TEST_F(AppLaunch, LaunchingAnUnknownIdStopsTheRunningApplicationFirst) {
    // An entry without "cmd" starts no process, yet it counts as running until it is stopped,
    // which is logged as "Executing [Desktop]".
    load(R"({"name": "Desk", "prep-cmd": [{"undo": "touch @/desk.undo"}]})");
    int id = id_of("Desk");

    log_capture log;
    ASSERT_EQ(launch_app(id, {}), 0);
    EXPECT_TRUE(log.contains("Info: Executing [Desktop]"));
    EXPECT_EQ(app_is_running(), id);

    // The undo marker and the 0 afterwards show that the running application is stopped even
    // though the new id leads nowhere.
    EXPECT_EQ(launch_app(id + 1, {}), 404);
    EXPECT_TRUE(log.contains("Error: Couldn't find app with ID [" + std::to_string(id + 1) + "]"));
    EXPECT_TRUE(exists("desk.undo"));
    EXPECT_EQ(app_is_running(), 0);
  }

  // The name does two jobs: it must equal the entry's "name", because id_of searches for it, and
  // it becomes the suffix of the generated test's name, so it may hold only letters, digits and
  // underscores.
  struct ending_case {
    const char *name;
    const char *entry;
    int expected;  // what the running check gives once the main process ended: the id or 0
    const char *line;
  };

  // GoogleTest finds this function through the argument's type. Without it a failing case would be
  // printed as the raw bytes of the struct, mostly pointers.
  void PrintTo(const ending_case &entry, std::ostream *out) { *out << entry.name; }

  class AppEnding: public AppLaunch, public ::testing::WithParamInterface<ending_case> {};

  TEST_P(AppEnding, AnEndedMainProcessDetachesOrStops) {
    load(GetParam().entry);
    int id = id_of(GetParam().name);

    log_capture log;
    ASSERT_EQ(launch_app(id, {}), 0);
    // The first check must find the process already ended: one that ends
    // during a check can be collected by the check's own reaper, which loses
    // its status (and makes it look like a graceful exit).
    pid_t pid = 0;
    // Extraction fails while the file is missing or still empty, so the wait goes on until a real
    // pid has been read. No running check may happen in this loop or the next.
    ASSERT_TRUE(eventually([&] {
      std::ifstream file {path("main.pid")};
      return file >> pid && pid > 0;
    }));
    ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
    // Each round makes a running check first, so that the ended process is noticed, and then looks
    // for the line it should log. The result is ignored here and compared once the line has
    // appeared.
    EXPECT_TRUE(eventually([&] {
      app_is_running();
      return log.contains(GetParam().line);
    })) << log.text();
    EXPECT_EQ(app_is_running(), GetParam().expected ? id : 0);
  }

  // "Quick" ends with 0 soon after launch and is kept as detached, so its id stays the running
  // one. "Fails" shows that a nonzero code stops the application; the logged 256 is the raw wait
  // status, in which exit code 1 sits in the second byte (1 * 256). "Undetached" ends with 0 as
  // well, but with auto-detach off it is stopped.
  INSTANTIATE_TEST_SUITE_P(
    Entries, AppEnding,
    ::testing::Values(
      ending_case {"Quick", R"({"name": "Quick", "cmd": "sh -c \"echo $$$$ > @/main.pid\""})", 1,
                   "Info: App exited gracefully within 5 seconds of launch. Treating the app as a detached command."},
      ending_case {"Fails", R"({"name": "Fails", "cmd": "sh -c \"echo $$$$ > @/main.pid; exit 1\"", "wait-all": false})", 0,
                   "Info: App exited with code [256]"},
      ending_case {"Undetached", R"({"name": "Undetached", "cmd": "sh -c \"echo $$$$ > @/main.pid\"", "auto-detach": false})", 0,
                   "Info: App exited with code [0]"}),
    [](const auto &info) { return std::string {info.param.name}; });

  TEST_F(AppLaunch, AReloadKeepsTheRunningApplicationStoppable) {
    // "$$$$" is how the applications file writes the shell's "$$".
    load(R"({"name": "Game", "cmd": "sh -c \"echo $$$$ > @/game.pid; exec sleep 300\"",
             "prep-cmd": [{"do": "touch @/game.do", "undo": "touch @/game.undo"}]})");
    // The id stays valid across the reload below, because the new "Game" entry has the same name
    // and no image either.
    int id = id_of("Game");
    ASSERT_EQ(launch_app(id, {}), 0);
    // The shell writes its own pid and then replaces itself through exec, so this pid belongs to
    // the sleep that must be gone at the end.
    pid_t game = pid_in("game.pid");

    load(R"({"name": "Game", "cmd": "sleep 1"}, {"name": "Other"})");
    EXPECT_EQ(proc::app_entries().size(), 2u);
    EXPECT_EQ(app_is_running(), id);

    // The reloaded "Game" has no preparation commands, so the marker can only come from the undo
    // command remembered at launch. A reload that overwrote the running state would lose both it
    // and the process.
    stop_app();
    EXPECT_TRUE(exists("game.undo"));
    EXPECT_TRUE(eventually([&] { return process_ended(game); }));
  }

  TEST_F(AppLaunch, ExitGuardSurvivesAnUndoLineTheSplitterRejects) {
    // The trailing backslash is an argument to the undo's shell, but the
    // working-directory splitter refuses it.
    load(R"({"name": "Odd", "cmd": "sleep 300",
             "prep-cmd": [{"do": "touch @/odd.do", "undo": "sh -c \"touch @/odd.undo\" \\"}]})");
    ASSERT_EQ(launch_app(id_of("Odd"), {}), 0);

    log_capture log;
    {
      // Destroying the guard at the end of the block stops the application. The parse error is
      // logged on that path and must not keep the undo command from running or the state from
      // being cleared.
      auto guard = proc::make_app_exit_guard();
      ASSERT_TRUE(guard);
    }
    EXPECT_TRUE(log.contains("Error: Unable to parse command: sh -c"));
    EXPECT_TRUE(exists("odd.undo"));
    EXPECT_EQ(app_is_running(), 0);
  }

  // All three texts go through here(), so "@" works in the command and the log line as well.
  struct directory_case {
    const char *command;
    const char *expected;  // "@" is the test's directory
    const char *line;  // expected log line, or empty
  };

  class WorkingDirectory: public AppLaunch, public ::testing::WithParamInterface<directory_case> {};

  TEST_P(WorkingDirectory, IsTheProgramsDirectory) {
    test_files::write(path("tool"), "#!/bin/sh\n");
    // The lookup in PATH needs an executable file, and a freshly written one normally lacks that
    // permission.
    fs::permissions(path("tool"), fs::perms::owner_all);
    // PATH belongs to the whole process, and other tests find sh, sleep and touch through it. The
    // value is copied because setenv may invalidate the pointer getenv returned. Only EXPECT
    // checks follow, so a failed one does not skip the restoring call.
    auto saved_path = std::string {std::getenv("PATH")};
    ::setenv("PATH", (here("@") + ":/usr/bin:/bin").c_str(), 1);

    log_capture log;
    EXPECT_EQ(default_working_directory(here(GetParam().command)), here(GetParam().expected));
    if (*GetParam().line) {
      EXPECT_TRUE(log.contains(here(GetParam().line))) << log.text();
    }
    ::setenv("PATH", saved_path.c_str(), 1);
  }

  // A path with a directory gives its parent without the program having to exist. A bare name is
  // searched in PATH, where "tool" is found in the test's directory. A URL, blank text, an unknown
  // program and an escape the splitter rejects (the text is run \q) all give an empty directory.
  INSTANTIATE_TEST_SUITE_P(Commands, WorkingDirectory,
                           ::testing::Values(directory_case {"/opt/game/bin/run --fast", "/opt/game/bin", ""},
                                             directory_case {"tool 'a b'", "@", "Debug: Resolved target [tool] to path [@/tool]"},
                                             directory_case {"steam://rungameid/1", "", ""},
                                             directory_case {"  ", "", "Error: Unable to parse command:   "},
                                             directory_case {"no-such-program-here x", "",
                                                             "Error: Unable to find executable [no-such-program-here]. Is it in your PATH?"},
                                             directory_case {"run \\q", "", "Error: Unable to parse command: run \\q"}));

}  // namespace
