/*
 * Runs applications files from JSON text through to the entries the host works with, and checks
 * the helpers that expand references, compute ids and choose cover images. The fixture writes the
 * text into a temporary directory and load_apps_file turns it into an optional runner, which is
 * empty when the file is refused. The last test goes through reload_apps instead, which publishes
 * the list that proc::app_entries and proc::app_image_path read. Environment variables, the global
 * preparation commands and that published list belong to the whole process, so what a test sets
 * there outlives its fixture.
 */
#include "services/app_ids.h"
#include "services/app_runner.h"
#include "services/env_expansion.h"

#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

  struct expansion_case {
    const char *text;
    const char *expected;
  };

  class Expansion: public ::testing::TestWithParam<expansion_case> {};

  TEST_P(Expansion, ReplacesReferencesAndKeepsOtherDollars) {
    // This environment starts empty instead of copying the process's own, so "UNSET" is certain to
    // be missing and HOME does not depend on the machine.
    boost::process::environment env;
    env["HOME"] = "/home/ann";
    env["A(B)"] = "nested";
    env["EMPTY"] = "";
    EXPECT_EQ(expand_env_value(env, GetParam().text), GetParam().expected);
  }

  // A doubled dollar becomes a single one and stops what follows from being a reference, so
  // "$$(HOME)" gives the text "$(HOME)". Brackets are counted, so the name in "$(A(B))" is "A(B)"
  // and not "A(B". A dollar with no bracket or second dollar after it stays, and a name without a
  // variable gives empty text.
  INSTANTIATE_TEST_SUITE_P(Texts, Expansion,
                           ::testing::Values(expansion_case {"$(HOME)/games", "/home/ann/games"},
                                             expansion_case {"$$(HOME)", "$(HOME)"},
                                             expansion_case {"$(A(B))", "nested"},
                                             expansion_case {"5$", "5$"},
                                             expansion_case {"$X and $", "$X and $"},
                                             expansion_case {"[$(UNSET)][$(EMPTY)]", "[][]"},
                                             expansion_case {"$($(HOME))", ""}));

  TEST(Expansion, UnclosedReferenceIsAnOutOfRangeError) {
    boost::process::environment env;
    // Caught by hand because the message matters too: the loader passes it on in its log line.
    try {
      expand_env_value(env, "$(HOME/x");
      FAIL() << "no error";
    }
    catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "Missing closing bracket ')'");
    }
  }

  class AppsFile: public ::testing::Test {
  protected:
    // Every call writes the same apps.json, so a later file in a test replaces the earlier one.
    std::string write(const std::string &json) {
      auto path = (dir_ / "apps.json").string();
      test_files::write(path, json);
      return path;
    }

    std::optional<proc::app_runner> load(const std::string &json) { return load_apps_file(write(json)); }

    // ASSERT macros need a function returning void, so the checks here only record a failure. The
    // fallback to a default entry then lets the caller go on without reading an empty optional or
    // list.
    proc::app_entry only_entry(const std::string &app_json) {
      auto runner = load(R"({"env": {}, "apps": [)" + app_json + "]}");
      EXPECT_TRUE(runner);
      EXPECT_EQ(runner ? runner->apps.size() : 0, 1u);
      return runner && !runner->apps.empty() ? runner->apps.front() : proc::app_entry {};
    }

    test_support::temp_directory dir_ {"veltrane-apps"};
  };

  // An empty list is a valid file, and app_id 0 means that nothing runs. The refused files lack
  // "env" or "apps", hold an entry without a name, are not JSON or do not exist; each must give an
  // empty optional instead of an exception.
  TEST_F(AppsFile, BothMembersAreRequired) {
    auto empty = load(R"({"apps": [], "env": {}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->apps.empty());
    EXPECT_EQ(empty->app_id, 0);

    log_capture log;
    EXPECT_FALSE(load(R"({"apps": []})"));
    EXPECT_FALSE(load(R"({"env": {}})"));
    EXPECT_FALSE(load(R"({"env": {}, "apps": [{"cmd": "true"}]})"));
    EXPECT_FALSE(load("not json"));
    EXPECT_FALSE(load_apps_file((dir_ / "missing.json").string()));
    EXPECT_TRUE(log.contains("Error: "));
  }

  TEST_F(AppsFile, EnvMembersApplyInOrderToTheHostAndTheRunner) {
    // VT_TEST_B refers to the member before it, so each value has to be set before the next one is
    // expanded: "1" followed by "2" gives "12". The getenv checks show that the host process
    // itself receives the variables, not just the runner's copy.
    auto runner = load(R"({"env": {"VT_TEST_A": "1", "VT_TEST_B": "$(VT_TEST_A)2"}, "apps": []})");
    ASSERT_TRUE(runner);
    EXPECT_STREQ(std::getenv("VT_TEST_A"), "1");
    EXPECT_STREQ(std::getenv("VT_TEST_B"), "12");
    EXPECT_EQ(runner->env["VT_TEST_B"].to_string(), "12");
  }

  TEST_F(AppsFile, UnclosedReferenceFailsTheLoad) {
    log_capture log;
    // One bad text in one entry refuses the whole file; the entry is not skipped.
    EXPECT_FALSE(load(R"({"env": {}, "apps": [{"name": "A", "cmd": "run $(HOME"}]})"));
    EXPECT_TRUE(log.contains("Error: apps.json could not be read: Missing closing bracket ')'. File: "));
  }

  // What the log says about a file that does not read: in words, with the
  // line of a syntax error and the file's path, never the JSON library's tag.
  TEST_F(AppsFile, AFileThatDoesNotReadIsDescribedOnce) {
    const auto path = (dir_ / "apps.json").string();
    const struct {
      const char *text;
      std::string line;
    } cases[] {
      {"{\"env\": {},\n \"apps\": [\n  {\"name\": \"A\",}\n]}", "Error: apps.json could not be read: syntax error while parsing "
                                                               "object key - unexpected '}'; expected string literal (line 3). File: " + path},
      {"", "Error: apps.json could not be read: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal (line 1). File: " + path},
      {"{\"env\": {}}", "Error: apps.json could not be read: Applications file has no \"apps\" member. File: " + path},
    };
    // In the first case the comma after "A" makes the parser expect another key, so the brace on
    // the third line is reported. Even an empty file has a line to name, the first. The last case
    // is valid JSON and fails only on the missing member, so it carries no line.
    for (const auto &c : cases) {
      log_capture log;
      EXPECT_FALSE(load(c.text)) << c.text;
      EXPECT_TRUE(log.contains(c.line)) << c.text;
      // The JSON library's exception texts begin with a tag containing "json.exception", which
      // must be stripped from the message.
      EXPECT_FALSE(log.contains("json.exception")) << c.text;
    }
  }

  TEST_F(AppsFile, EntryTextsAreExpandedAndGlobalPrepCommandsComeFirst) {
    ::setenv("VT_TEST_DIR", "/opt/game", 1);
    // Set before the file is loaded, because loading is what puts the global commands in front of
    // an entry's own. The fields are the do command, the undo command and the elevated flag.
    config::host.global_prep_cmd = {{"echo $(VT_TEST_DIR)", "echo undo", false}};

    // The raw string needs the "~" delimiter because values such as "$(VT_TEST_DIR)" contain a
    // bracket followed by a quote, which would end a plain R"( literal early.
    auto entry = only_entry(R"~({"name": "N $(VT_TEST_DIR)", "cmd": "$(VT_TEST_DIR)/run", "working-dir": "$(VT_TEST_DIR)",
      "output": null, "detached": ["$(VT_TEST_DIR)/helper", 7], "prep-cmd": [{"do": "a", "elevated": "true"}, {"undo": "b"}]})~");
    EXPECT_EQ(entry.name, "N /opt/game");
    EXPECT_EQ(entry.cmd, "/opt/game/run");
    EXPECT_EQ(entry.working_dir, "/opt/game");
    // Values that are not strings are taken as their JSON text, so null becomes "null" here and
    // the number 7 becomes "7" in the detached list.
    EXPECT_EQ(entry.output, "null");
    EXPECT_EQ(entry.detached, (std::vector<std::string> {"/opt/game/helper", "7"}));
    // One global command and two of the entry's own. The first has its reference expanded like the
    // entry's texts, and the second shows that the string "true" turns elevated on.
    ASSERT_EQ(entry.prep_cmds.size(), 3u);
    EXPECT_EQ(entry.prep_cmds[0].do_cmd, "echo /opt/game");
    EXPECT_EQ(entry.prep_cmds[1].do_cmd, "a");
    EXPECT_TRUE(entry.prep_cmds[1].elevated);
    EXPECT_EQ(entry.prep_cmds[2].undo_cmd, "b");

    // The number 1 counts as true for this option, so the global command still in place is left
    // out.
    auto excluded = only_entry(R"({"name": "X", "exclude-global-prep-cmd": 1})");
    EXPECT_TRUE(excluded.prep_cmds.empty());
    // Otherwise every entry loaded later in this process would gain the command.
    config::host.global_prep_cmd.clear();
  }

  // Each row lists all four resulting options, so it also shows that the member under test leaves
  // the other three at their defaults: not elevated, auto-detach and wait-all on, and a timeout of
  // 5.
  struct option_case {
    const char *member;  // one member of an entry, as written
    bool elevated;
    bool auto_detach;
    bool wait_all;
    long long exit_timeout;
  };

  class AppOptions: public AppsFile, public ::testing::WithParamInterface<option_case> {};

  TEST_P(AppOptions, WrongFormsFallBackToTheDefaults) {
    auto entry = only_entry(std::string {R"({"name": "A", )"} + GetParam().member + "}");
    EXPECT_EQ(entry.elevated, GetParam().elevated);
    EXPECT_EQ(entry.auto_detach, GetParam().auto_detach);
    EXPECT_EQ(entry.wait_all, GetParam().wait_all);
    EXPECT_EQ(entry.exit_timeout.count(), GetParam().exit_timeout);
  }

  // Text that is no number and the fraction 2.5 both leave the timeout at 5, while " -3 " is
  // trimmed and accepted, sign included, and 0 is kept as a real value. For the flags, "yes" is
  // not a recognised form, the number 0 means false, and an object leaves the default in place.
  INSTANTIATE_TEST_SUITE_P(Members, AppOptions,
                           ::testing::Values(option_case {R"("exit-timeout": "abc")", false, true, true, 5},
                                             option_case {R"("exit-timeout": 2.5)", false, true, true, 5},
                                             option_case {R"("exit-timeout": " -3 ")", false, true, true, -3},
                                             option_case {R"("exit-timeout": 0)", false, true, true, 0},
                                             option_case {R"("elevated": "yes")", false, true, true, 5},
                                             option_case {R"("elevated": "true")", true, true, true, 5},
                                             option_case {R"("auto-detach": 0)", false, false, true, 5},
                                             option_case {R"("wait-all": false)", false, true, false, 5},
                                             option_case {R"("wait-all": {"x": 1})", false, true, true, 5}));

  TEST_F(AppsFile, IdsComeFromNameAndImageAndRepeatNamesTakeTheirIndex) {
    auto cover = (dir_ / "cover.png").string();
    test_files::write(cover, "abc");

    auto runner = load(R"({"env": {}, "apps": [{"name": "Steam"}, {"name": "Steam"}, {"name": "Shot", "image-path": "x.JPG"},
      {"name": "Cover", "image-path": ")" + cover + R"("}]})");
    ASSERT_TRUE(runner);
    ASSERT_EQ(runner->apps.size(), 4u);
    // CRC-32 of "Steam", of "Steam1", of "Shot", and of "Cover" followed by SHA-256("abc").
    EXPECT_EQ(runner->apps[0].id, "1546992389");
    // The first "Steam" keeps the id made from the name alone. The second would collide with it,
    // so its index in the list, 1, is added to the hashed text.
    EXPECT_EQ(runner->apps[1].id, "202756605");
    // "x.JPG" is no PNG, so the image resolves to the default and adds nothing to the id, which
    // equals that of an entry without an image.
    EXPECT_EQ(runner->apps[2].id, compute_app_ids("Shot", "", 0).first);
    EXPECT_EQ(runner->apps[3].id, "2121515939");
    // For the same name, image and index the pair's two ids differ: the first is what the loader
    // gives a name that is still free.
    EXPECT_EQ(compute_app_ids("Cover", cover, 0).second, "511672748");
  }

  TEST_F(AppsFile, TheDefaultFileOffersTheDesktop) {
    // The macro must expand to a string literal, since it is joined to the rest of the path at
    // compile time. The file is thus read from the source tree and not from an installed copy.
    auto runner = load_apps_file(VELTRANE_SOURCE_DIR "/share/apps.json");
    ASSERT_TRUE(runner);
    ASSERT_EQ(runner->apps.size(), 1u);
    EXPECT_EQ(runner->apps[0].name, "Desktop");
    EXPECT_EQ(runner->apps[0].id, "958645192");
    EXPECT_TRUE(runner->apps[0].cmd.empty());
  }

  TEST_F(AppsFile, CoverImagesResolveToAnExistingPngOrTheDefault) {
    auto cover = (dir_ / "Cover.PNG").string();
    test_files::write(cover, "png");

    EXPECT_EQ(resolve_app_image(""), app_images::default_image);
    // The extension matches whatever its case, and the path is returned as it was written.
    EXPECT_EQ(resolve_app_image(cover), cover);
    EXPECT_EQ(resolve_app_image((dir_ / "cover.jpg").string()), app_images::default_image);
    EXPECT_EQ(resolve_app_image("./assets/steam.png"), app_images::builtin_steam_image);

    log_capture log;
    auto missing = (dir_ / "missing.png").string();
    EXPECT_EQ(resolve_app_image(missing), app_images::default_image);
    EXPECT_TRUE(log.contains("Warning: Couldn't find app image at path [" + missing + "]"));

    // A status that cannot be read is no cover either; the list stays whole.
    auto loop = (dir_ / "loop.png").string();
    // The link points to itself, so asking for its status fails with an error other than "not
    // found" and gets a warning of its own. The load below must survive that and still return both
    // entries.
    std::filesystem::create_symlink(loop, loop);
    EXPECT_EQ(resolve_app_image(loop), app_images::default_image);
    EXPECT_TRUE(log.contains("Warning: Couldn't check app image at path [" + loop + "]: Too many levels of symbolic links"));
    auto runner = load(R"({"env": {}, "apps": [{"name": "Looped", "image-path": ")" + loop + R"("}, {"name": "Next"}]})");
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->apps.size(), 2u);
  }

  TEST_F(AppsFile, FileDigestIsLowercaseFirstByteFirst) {
    auto file = (dir_ / "abc").string();
    test_files::write(file, "abc");
    EXPECT_EQ(file_sha256(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be opened gives a digest instead of an error, the same one the pipe gets
    // in app_image_file_test.cpp.
    EXPECT_EQ(file_sha256((dir_ / "none").string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }

  TEST_F(AppsFile, AFailedReloadKeepsServingThePreviousList) {
    auto cover = (dir_ / "c.png").string();
    test_files::write(cover, "abc");
    reload_apps(write(R"({"env": {}, "apps": [{"name": "Cover", "image-path": ")" + cover + R"("}]})"));
    ASSERT_EQ(proc::app_entries().size(), 1u);

    std::string problem;
    // The unclosed "$(X" makes the reload fail. The caller's string receives the reason without
    // the "Error: " that the log puts in front.
    EXPECT_FALSE(reload_apps(write(R"({"env": {}, "apps": [{"name": "Broken $(X"}]})"), &problem));
    EXPECT_TRUE(problem.starts_with("apps.json could not be read: ")) << problem;
    auto entries = proc::app_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Cover");
    // The id from the surviving list still leads to its cover, so the images are kept along with
    // the names. An id that is not in the list, as in the next check, gets the default image.
    EXPECT_EQ(proc::app_image_path(std::stoi(entries[0].id)), cover);
    EXPECT_EQ(proc::app_image_path(12345), app_images::default_image);
  }

}  // namespace
