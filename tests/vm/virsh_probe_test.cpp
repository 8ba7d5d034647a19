// Probes through the real virsh against a private libvirt daemon, with a
// wrapper that records how virsh was asked; and the shapes only a made-up
// virsh can show (an ambiguous list).

#include "support/private_libvirtd.h"
#include "support/temp_directory.h"
#include "support/vm_environment.h"
#include "vm/virsh_probe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

  namespace fs = std::filesystem;
  using vm::VirshRunState;

  // A file that does not exist reads as empty text, so calls() is empty as long as the wrapper has
  // not run.
  std::string read_file(const fs::path &path) {
    std::ifstream in {path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The temporary stream closes at the end of its statement, so the script is complete before it
  // is made executable and run.
  fs::path write_script(const fs::path &path, const std::string &body) {
    std::ofstream {path} << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Member order matters: the daemon must be up before the environment connects to its URI, and in
  // reverse order the connection closes before the daemon stops. That open connection also keeps
  // the test driver's domains alive between the separate virsh runs.
  class VirshProbe: public ::testing::Test {
  protected:
    // The script ends by replacing itself with the real virsh and the same arguments, so output
    // and exit status are genuine. The log is appended to and covers all calls of one test.
    VirshProbe() {
      // Each call on its own line, arguments separated by "|".
      wrapper_ = write_script(temp_ / "virsh", "for a in \"$@\"; do printf '%s|' \"$a\"; done >> " + (temp_ / "calls").string() +
                                                 "\necho >> " + (temp_ / "calls").string() + "\nexec /usr/bin/virsh \"$@\"\n")
                   .string();
    }

    std::string calls() const { return read_file(temp_ / "calls"); }

    // The empty braces give a stop token without a source, which can never ask for a stop.
    vm::VirshDomainProbe probe(const std::string &name, bool with_addresses = false) {
      return vm::probe_domain(name, with_addresses, {}, 30000, wrapper_);
    }

    test_support::private_libvirtd daemon_;
    test_support::vm_environment environment_ {daemon_.uri()};
    test_support::temp_directory temp_ {"veltrane-virsh"};
    std::string wrapper_;
  };

  // The default domain "test" runs with ID 1, so the lease is 20 x 0 + 3, hence 192.168.122.3.
  // "plain name" is only defined, never started, which makes it the shut-off case.
  TEST_F(VirshProbe, RunningAndShutOffDomainsByName) {
    ASSERT_TRUE(environment_.define("plain name"));
    auto running = probe("test", true);
    EXPECT_EQ(running.name, "test");
    EXPECT_EQ(running.uuid, environment_.uuid_of("test"));
    EXPECT_EQ(running.run_state, VirshRunState::running);
    // The daemon's test driver leases 192.168.122.(20 x (id - 1) + 3).
    EXPECT_EQ(running.addresses, (std::vector<std::string> {"192.168.122.3"}));

    auto off = probe("plain name", true);
    EXPECT_EQ(off.name, "plain name");
    EXPECT_EQ(off.uuid, environment_.uuid_of("plain name"));
    EXPECT_EQ(off.run_state, VirshRunState::not_running);
    EXPECT_TRUE(off.addresses.empty());
    // Addresses were asked for, but a domain that is off has none, so the second virsh run must
    // not happen.
    EXPECT_EQ(calls().find("domifaddr|--domain|" + *environment_.uuid_of("plain name")), std::string::npos);
    // The bars show that the name with its blank went through as a single argument. The closing
    // bar and line break show that nothing followed it.
    EXPECT_NE(calls().find("--readonly|--connect|" + daemon_.uri() + "|dominfo|--domain|plain name|\n"), std::string::npos)
      << calls();
  }

  // virsh tries its domain argument as an ID and as a UUID before it tries it as a name. Names
  // that look like either must therefore be found in the list first and then asked about by UUID.
  TEST_F(VirshProbe, NamesVirshWouldMisreadGoThroughTheListAndTheUuid) {
    // "1" is also the libvirt ID of the running default domain.
    const std::string uuid_name = "00000000-0000-0000-0000-000000000042";
    for (const std::string &name : {std::string {"1234"}, std::string {"  42"}, std::string {"1"}, uuid_name}) {
      // The interface is there for "1234", which is started below and needs one to get an address.
      ASSERT_TRUE(environment_.define(name, "<interface type='network'><source network='default'/></interface>")) << name;
      auto found = probe(name, true);
      EXPECT_EQ(found.name, name);
      EXPECT_EQ(found.uuid, environment_.uuid_of(name)) << name;
      EXPECT_EQ(found.run_state, VirshRunState::not_running) << name;
      // The log grows through the loop, and the closing bar keeps the search for "1" from matching
      // a longer name such as "1234".
      EXPECT_EQ(calls().find("dominfo|--domain|" + name + "|"), std::string::npos) << name;
      EXPECT_NE(calls().find("dominfo|--domain|" + *environment_.uuid_of(name) + "|"), std::string::npos) << name;
    }
    ASSERT_TRUE(environment_.start("1234"));
    auto running = probe("1234", true);
    EXPECT_EQ(running.run_state, VirshRunState::running);
    // Just the count is checked, because the address depends on the ID the domain receives when it
    // starts.
    EXPECT_EQ(running.addresses.size(), 1u);
  }

  TEST_F(VirshProbe, RefusedBeforeAnythingRuns) {
    // The explicit length 8 keeps the NUL and what follows it; without it the string would end
    // after "nul" and be an ordinary name.
    const std::string refused[] = {"", "two\nlines", "carriage\rreturn", std::string {"nul\0name", 8}};
    for (const auto &name : refused) {
      EXPECT_EQ(vm::probe_domain(name, false, {}, 30000, wrapper_).run_state, VirshRunState::unknown);
    }
    // In turn: a bare program name instead of a full path, a time limit of zero, and one at the
    // top of the 64-bit range.
    EXPECT_EQ(vm::probe_domain("test", false, {}, 30000, "virsh").run_state, VirshRunState::unknown);
    EXPECT_EQ(vm::probe_domain("test", false, {}, 0, wrapper_).run_state, VirshRunState::unknown);
    EXPECT_EQ(vm::probe_domain("test", false, {}, std::numeric_limits<std::int64_t>::max(), wrapper_).run_state,
              VirshRunState::unknown);
    // The stop is requested before the call, so the probe has to give up without starting virsh.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(vm::probe_domain("test", false, stop.get_token(), 30000, wrapper_).run_state, VirshRunState::unknown);
    EXPECT_TRUE(calls().empty()) << calls();
    // Kept behind the check of the empty log, since a well-formed name may well run the wrapper.
    EXPECT_EQ(probe("no such domain").run_state, VirshRunState::unknown);
  }

  // A made-up virsh: its list output comes from a file, dominfo answers for
  // whatever UUID it is asked.
  class MadeUpVirsh: public ::testing::Test {
  protected:
    // The arguments begin with --readonly, --connect and the URI, so $4 is the command and $6 the
    // UUID after --domain. The name is pasted between single quotes and must not contain one.
    std::string virsh(const std::string &list_output, const std::string &dominfo_name) {
      std::ofstream {temp_ / "list"} << list_output;
      return write_script(temp_ / "virsh", "case \"$4\" in\n"
                                           "  list) cat " + (temp_ / "list").string() + " ;;\n"
                                           "  dominfo) printf 'Name:           %s\\nUUID:           %s\\nState:          running\\n' '" +
                                             dominfo_name + "' \"$6\" ;;\n"
                                           "  *) exit 1 ;;\n"
                                           "esac\n")
        .string();
    }

    test_support::temp_directory temp_ {"veltrane-virsh"};
  };

  // A name is everything after the UUID and one blank, compared exactly. Two lines for "42" are
  // ambiguous and give the empty probe, while "42  " with its trailing blanks matches only the
  // first of the two. An upper-case UUID comes back in lower case. A short UUID, an "x" in place
  // of the blank, or a carriage return after the name means no match.
  TEST_F(MadeUpVirsh, ListLinesMatchExactlyAndOnlyOnce) {
    const std::string a = "aaaaaaaa-0000-0000-0000-000000000001";
    const std::string b = "BBBBBBBB-0000-0000-0000-000000000002";
    struct case_t {
      std::string list;
      std::string asked;
      std::string uuid;  // empty: the empty probe
    } cases[] = {
      {a + " 42\n" + b + " 42\n", "42", ""},
      {a + " 42  \n" + b + " 42\n", "42  ", a},
      {b + " 42\n", "42", "bbbbbbbb-0000-0000-0000-000000000002"},
      {"short 42\n" + a + "x42\n", "42", ""},
      {a + " 42\r\n", "42", ""},
    };
    for (const auto &c : cases) {
      // dominfo repeats the name that was asked for, so the list alone decides whether a case
      // succeeds.
      auto path = virsh(c.list, c.asked);
      auto probe = vm::probe_domain(c.asked, false, {}, 30000, path);
      EXPECT_EQ(probe.uuid, c.uuid) << c.list;
      // The script reports each domain as running, so any UUID found must come with that state.
      EXPECT_EQ(probe.run_state, c.uuid.empty() ? VirshRunState::unknown : VirshRunState::running) << c.list;
    }
    // dominfo answering with another name: the domain was renamed meanwhile.
    auto renamed = virsh(a + " 42\n", "43");
    EXPECT_EQ(vm::probe_domain("42", false, {}, 30000, renamed).run_state, VirshRunState::unknown);
  }

}  // namespace
