/*
 * Checks how the paired devices, the host's unique id and the web login live together in one JSON
 * state file. The tests put a file in the fixture's state directory, or let a pairing create it,
 * and then compare three views: the snapshot in memory, the JSON on disk and the certificates the
 * host trusts. The device list and the host id are process-wide and reached through free
 * functions, so setting the id to an empty string and reading the file again stands in for a
 * restart. The refusal tests hold to one rule: a change that can't be saved must leave memory and
 * file as they were.
 */
#include "pairing/paired_devices.h"
#include "pairing_test_support.h"

#include "foundation/host_unique_id.h"
#include "foundation/test_files.h"
#include "foundation/web_credentials.h"
#include "support/log_capture.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pt = boost::property_tree;

namespace {

  // The two certificates are references into the test identities, so those identities have to
  // outlive each test.
  struct paired_devices: testing::Test {
    pairing_test::state_directory state;
    const std::string &alpha = pairing_test::identity("alpha").certificate_pem;
    const std::string &beta = pairing_test::identity("beta").certificate_pem;

    // Parses the file afresh at each call, so it shows what is on disk and not what the host
    // remembers. A missing or malformed file throws, which fails the test.
    pt::ptree saved() {
      pt::ptree tree;
      pt::read_json(state.state_file().string(), tree);
      return tree;
    }

    // verify() returns null when the certificate is accepted and an error otherwise. The lock is a
    // local, so it is held until the result has been compared.
    bool trusted(const std::string &pem) {
      auto certificate = crypto::x509_from_pem(pem);
      auto lock = pairhttp::lock_paired_devices();
      return pairhttp::trusted_client_certificates().verify(certificate.get()) == nullptr;
    }

    // Escapes a PEM text for a JSON string.
    static std::string json_text(const std::string &text) {
      std::string escaped;
      // Line breaks are the one thing in a PEM text that JSON can't hold as it stands: base64 and
      // the dashed lines contain no quotes or backslashes. Text with either of those would need
      // more escaping than this.
      for (char c : text) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      }
      return escaped;
    }
  };

}  // namespace

TEST_F(paired_devices, RoundTripKeepsDevicesHostIdAndForeignMembers) {
  // The web credentials share the file; their members must survive.
  test_files::write(state.state_file(), R"({"username": "admin", "salt": "s", "password": "HASH"})");
  set_host_unique_id("");  // as at a start
  pairhttp::read_paired_devices();
  ASSERT_EQ(host_unique_id().size(), 36u) << "a file without a host id gets a new one";
  const auto host_id = host_unique_id();

  pairhttp::add_paired_device("Living room", "client-1", alpha, pairhttp::new_device_uuid());
  // The second device has neither name nor client id, so the file and the listing are checked with
  // empty values too.
  pairhttp::add_paired_device("", "", beta, pairhttp::new_device_uuid());

  auto tree = saved();
  EXPECT_EQ(tree.get<std::string>("username"), "admin");
  EXPECT_EQ(tree.get<std::string>("password"), "HASH");
  EXPECT_EQ(tree.get<std::string>("root.uniqueid"), host_id);
  auto named = tree.get_child("root.named_devices");
  ASSERT_EQ(named.size(), 2u);
  auto first = named.begin()->second;
  // A property tree keeps its members in file order, so this compares the order in which they are
  // written as well as their names.
  std::vector<std::string> keys;
  for (const auto &[key, _] : first) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string> {"name", "cert", "uuid", "uniqueid"}));
  EXPECT_EQ(first.get<std::string>("cert"), alpha);
  EXPECT_FALSE(std::next(named.begin())->second.get_optional<std::string>("uniqueid")) << "an empty id is left out";

  // This snapshot is the reference for the second read: the devices have to come back with the
  // same four values and in the same order.
  auto before = pairhttp::paired_devices_snapshot();
  set_host_unique_id("");
  pairhttp::read_paired_devices();
  EXPECT_EQ(host_unique_id(), host_id);
  auto after = pairhttp::paired_devices_snapshot();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].uuid, before[i].uuid);
    EXPECT_EQ(after[i].uniqueid, before[i].uniqueid);
    EXPECT_EQ(after[i].cert, before[i].cert);
  }
  EXPECT_TRUE(trusted(alpha));
  EXPECT_TRUE(trusted(beta));
  // The listing is compared as a whole, so a certificate or client id turning up in it would fail
  // here.
  EXPECT_EQ(pairhttp::list_paired_devices(), (nlohmann::json {{{"name", "Living room"}, {"uuid", after[0].uuid}},
                                                              {{"name", ""}, {"uuid", after[1].uuid}}}));
}

TEST_F(paired_devices, LegacyDevicesBecomeNamedDevicesAtTheNextWrite) {
  // One legacy device has two certificates, one has no "certs" at all, and one device is in the
  // newer form. Each legacy certificate becomes a device of its own, so the count is 2 + 0 + 1 =
  // 3, with the legacy ones first.
  test_files::write(state.state_file(), R"({"root": {"uniqueid": "HOST-ID", "devices": [)"
                                        R"({"uniqueid": "old-client", "certs": [")" + json_text(alpha) + R"(", ")" +
                                          json_text(beta) + R"("]}, {"uniqueid": "no-certs"}],)"
                                        R"("named_devices": [{"name": "n", "cert": "c", "uuid": "U"}]}})");
  pairhttp::read_paired_devices();
  auto devices = pairhttp::paired_devices_snapshot();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].uniqueid, "old-client");
  EXPECT_EQ(devices[1].uniqueid, "old-client");
  EXPECT_EQ(devices[0].name, "");
  // Legacy entries carry no uuid, so each certificate is given its own at the read. Were they
  // alike, one could not be unpaired without the other.
  EXPECT_NE(devices[0].uuid, devices[1].uuid);
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(devices[0].uuid.size(), 36u);
  EXPECT_EQ(devices[2].uuid, "U");
  EXPECT_TRUE(trusted(beta));

  // The uuids made up by the read exist in memory until this write. Afterwards "devices" is gone,
  // so the next read doesn't load the same certificates twice, and the first saved uuid is the one
  // already handed out.
  ASSERT_TRUE(pairhttp::write_paired_devices());
  auto root = saved().get_child("root");
  EXPECT_FALSE(root.get_child_optional("devices"));
  EXPECT_EQ(root.get_child("named_devices").size(), 3u);
  EXPECT_EQ(root.get_child("named_devices").begin()->second.get<std::string>("uuid"), devices[0].uuid);
}

TEST_F(paired_devices, AFileWithoutHostIdKeepsItsDevices) {
  test_files::write(state.state_file(), R"({"root": {"named_devices": [{"name": "kept", "cert": ")" + json_text(alpha) +
                                          R"(", "uuid": "U1", "uniqueid": "c1"}]}})");
  set_host_unique_id("");  // as at a start
  pairhttp::read_paired_devices();
  EXPECT_EQ(host_unique_id().size(), 36u);
  // Adding a device rewrites the file, which must then hold the device it had before and the host
  // id made up at the read.
  pairhttp::add_paired_device("new", "c2", beta, pairhttp::new_device_uuid());

  auto named = saved().get_child("root.named_devices");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named.begin()->second.get<std::string>("name"), "kept");
  EXPECT_EQ(saved().get<std::string>("root.uniqueid"), host_unique_id());
  EXPECT_TRUE(trusted(alpha));

  // Read again while the host runs (a login saved into a new file, say):
  // the id its clients were told stays.
  const auto told = host_unique_id();
  test_files::write(state.state_file(), R"({"username": "admin", "salt": "s", "password": "HASH"})");
  pairhttp::read_paired_devices();
  // A missing id is filled in when the host holds none, as after the reset above. Here it still
  // holds one, so a file without an id doesn't change it.
  EXPECT_EQ(host_unique_id(), told);
}

// However a file cannot be read, the host keeps what it has, never writes
// over the file, says once which file it is and why, and tells each change
// it refuses the same.
TEST_F(paired_devices, FilesThatCannotBeReadAreNeitherLoadedNorOverwritten) {
  // One device is paired before the files go bad, so there is something to lose: the count must
  // stay at 1 through all the cases.
  pairhttp::add_paired_device("one", "c1", alpha, pairhttp::new_device_uuid());
  const auto host_id = host_unique_id();
  const auto path = state.state_file().string();
  const struct {
    const char *what;
    std::optional<std::string> text;  // none: a directory in the file's place
    std::string reason;
  } cases[] {
    {"no JSON", "{ not json", "line 1: "},
    {"trailing text", R"({"root": {"uniqueid": "H"}} })", "line 1: garbage after data"},
    {"a named device without its certificate", R"({"root": {"uniqueid": "H", "named_devices": [{"name": "x", "uuid": "U"}]}})",
     "a paired device lacks \"cert\""},
    {"a legacy device without its client id", R"({"root": {"uniqueid": "H", "devices": [{"certs": ["PEM"]}]}})",
     "a paired device lacks \"uniqueid\""},
    {"a directory", std::nullopt, "not a regular file"},
  };
  for (const auto &c : cases) {
    // The case before may have left a file or a directory at this path; remove_all clears both.
    std::filesystem::remove_all(path);
    if (c.text) {
      test_files::write(path, *c.text);
    }
    else {
      std::filesystem::create_directory(path);
    }
    const auto failure = "Couldn't read " + path + ": " + c.reason;
    // A new capture for each case, so that the count of messages further down starts from nothing.
    log_capture log;
    pairhttp::read_paired_devices();
    EXPECT_EQ(pairhttp::paired_devices_snapshot().size(), 1u) << c.what;
    EXPECT_EQ(host_unique_id(), host_id) << c.what;
    EXPECT_FALSE(pairhttp::write_paired_devices()) << c.what;
    std::string not_saved;
    EXPECT_FALSE(pairhttp::add_paired_device("two", "c2", beta, pairhttp::new_device_uuid(), &not_saved)) << c.what;
    EXPECT_EQ(not_saved.substr(0, failure.size()), failure) << c.what;
    // The text of the exception matters here, not just that one is thrown. It is searched for the
    // failure, since other words may stand around it.
    try {
      pairhttp::unpair_all_devices();
      ADD_FAILURE() << c.what << ": unpaired";
    }
    catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(failure), std::string::npos) << error.what();
    }
    EXPECT_EQ(pairhttp::paired_devices_snapshot().size(), 1u) << c.what;
    if (c.text) {
      EXPECT_EQ(test_files::read(path), *c.text) << c.what;
    }
    const auto text = log.text();
    const auto first = text.find("Error: " + failure);
    EXPECT_NE(first, std::string::npos) << text;
    // The read, the write, the pairing and the unpairing all met the same bad file, yet a single
    // log line is allowed. The search leaves out the path, so a second message about another file
    // would fail too.
    EXPECT_EQ(text.find("Error: Couldn't read", first + 1), std::string::npos) << "told once: " << text;
  }

  // A file whose only fault is bytes that are not UTF-8, as an earlier build
  // wrote them, reads as the host writes such text now.
  std::filesystem::remove_all(path);
  // The byte E9 sits in an ordinary literal between two raw ones, because a raw literal would keep
  // the escape as four characters. Followed by a quote, that byte is not valid UTF-8.
  test_files::write(path, R"({"root": {"uniqueid": "H", "named_devices": [{"name": "Caf)" "\xE9" R"(", "uuid": "U", "cert": ")" +
                            json_text(alpha) + R"("}]}})");
  pairhttp::read_paired_devices();
  ASSERT_EQ(pairhttp::paired_devices_snapshot().size(), 1u);
  EXPECT_EQ(pairhttp::paired_devices_snapshot()[0].name, "Caf\xEF\xBF\xBD");
  // An id found in the file replaces the one the host held.
  EXPECT_EQ(host_unique_id(), "H");
  EXPECT_TRUE(trusted(alpha));
  // One good read ends the refusals: the same call that failed in each case above now saves.
  EXPECT_TRUE(pairhttp::add_paired_device("two", "c2", beta, pairhttp::new_device_uuid()));
}

TEST_F(paired_devices, ANewStateFileIsTheOwnersAlone) {
  pairhttp::add_paired_device("one", "c1", alpha, pairhttp::new_device_uuid());
  // 0600 lets the owner read and write and gives group and others nothing; the file holds the
  // login and the pairings.
  EXPECT_EQ(test_files::mode_of(state.state_file()), 0600u);
}

TEST_F(paired_devices, UnpairingStopsTrustAndIsSaved) {
  pairhttp::add_paired_device("one", "c1", alpha, pairhttp::new_device_uuid());
  pairhttp::add_paired_device("two", "c2", beta, pairhttp::new_device_uuid());
  pairhttp::read_paired_devices();
  auto devices = pairhttp::paired_devices_snapshot();

  // An unknown uuid is a plain false. Exceptions are kept for removals that can't be saved.
  EXPECT_FALSE(pairhttp::unpair_device("no-such-uuid"));
  EXPECT_TRUE(pairhttp::unpair_device(devices[0].uuid));
  EXPECT_FALSE(trusted(alpha));
  EXPECT_TRUE(trusted(beta));
  EXPECT_EQ(saved().get_child("root.named_devices").size(), 1u);

  pairhttp::unpair_all_devices();
  EXPECT_FALSE(trusted(beta));
  // The property tree has no empty array: a list without entries is written as an empty string.
  // The read that follows must take that as no devices and not as a damaged file.
  EXPECT_EQ(saved().get<std::string>("root.named_devices"), "");
  pairhttp::read_paired_devices();
  EXPECT_TRUE(pairhttp::paired_devices_snapshot().empty());
}

// Every install of a stock client sends one unique id: an account's devices
// are told apart by their own uuid, and a token that named none is only
// reported with the devices that share its unique id.
TEST_F(paired_devices, AnAccountsDevicesAreTheOnesItsTokensName) {
  // This uuid is made beforehand so that the test can name the device later, as a token would.
  const auto kids = pairhttp::new_device_uuid();
  pairhttp::add_paired_device("Living room", "STOCK", alpha, pairhttp::new_device_uuid());
  pairhttp::add_paired_device("", "STOCK", beta, kids);
  pairhttp::add_paired_device("Den TV", "OWN", alpha, pairhttp::new_device_uuid());
  const auto before = pairhttp::paired_devices_snapshot();

  // The first list names devices by uuid, the second gives unique ids. The device "kids" goes and
  // the unknown uuid is ignored. "STOCK" matches two devices, but one has just been removed, so
  // "Living room" alone is reported. "Den TV" has another id and appears in neither list, which
  // leaves 3 - 1 = 2 devices in the file.
  auto found = pairhttp::unpair_account_devices({kids, "no-such-uuid"}, {"STOCK"});
  ASSERT_EQ(found.unpaired.size(), 1u);
  EXPECT_EQ(found.unpaired[0].uuid, kids);
  ASSERT_EQ(found.left_paired.size(), 1u) << "the device it removed is not also left paired";
  EXPECT_EQ(found.left_paired[0].name, "Living room");
  EXPECT_FALSE(pairhttp::device_is_paired(kids));
  EXPECT_TRUE(pairhttp::device_is_paired(before[0].uuid));
  EXPECT_EQ(saved().get_child("root.named_devices").size(), 2u);

  // A state file that cannot be read refuses the deletion also when nothing would go.
  const auto saved_text = test_files::read(state.state_file());
  // One letter after the closing brace makes the file invalid JSON.
  test_files::write(state.state_file(), saved_text + "x");
  EXPECT_THROW(pairhttp::unpair_account_devices({}, {}), std::runtime_error);
  EXPECT_EQ(test_files::read(state.state_file()), saved_text + "x");
}

TEST_F(paired_devices, ChangesThatCannotBeSavedAreRefusedAndLeaveEverythingAsSaved) {
  pairhttp::add_paired_device("one", "c1", alpha, pairhttp::new_device_uuid());
  pairhttp::read_paired_devices();
  auto devices = pairhttp::paired_devices_snapshot();
  const auto saved_text = test_files::read(state.state_file());

  // A path in a directory that doesn't exist makes the save fail whatever rights the test runs
  // with.
  config::pairing.file_state = state.path("missing-directory/state.json").string();
  EXPECT_FALSE(pairhttp::add_paired_device("two", "c2", beta, pairhttp::new_device_uuid()));
  EXPECT_FALSE(pairhttp::find_paired_cert_by_uniqueid("c2")) << "an unsaved pairing is not kept";
  // Pairing reports a failed save by returning false, removal by throwing, since false from
  // unpair_device already means that no such device exists.
  EXPECT_THROW(pairhttp::unpair_device(devices[0].uuid), std::runtime_error);
  EXPECT_THROW(pairhttp::unpair_all_devices(), std::runtime_error);
  EXPECT_TRUE(trusted(alpha)) << "an unsaved removal would come back at the next start";
  ASSERT_EQ(pairhttp::paired_devices_snapshot().size(), 1u);
  EXPECT_EQ(pairhttp::paired_devices_snapshot()[0].uuid, devices[0].uuid);
  EXPECT_EQ(test_files::read(state.state_file()), saved_text);
}

TEST_F(paired_devices, FreshStateNeverTouchesTheFile) {
  // With this flag, pairing and unpairing work in memory alone, and neither may create the file.
  config::host.flags = config::flag::fresh_state;
  pairhttp::add_paired_device("one", "c1", alpha, pairhttp::new_device_uuid());
  EXPECT_FALSE(std::filesystem::exists(state.state_file()));
  auto uuid = pairhttp::paired_devices_snapshot().at(0).uuid;
  EXPECT_TRUE(pairhttp::unpair_device(uuid));
  EXPECT_FALSE(std::filesystem::exists(state.state_file()));
}

TEST_F(paired_devices, CertificatesAreFoundByTheFirstMatchingClientId) {
  pairhttp::add_paired_device("one", "same", alpha, pairhttp::new_device_uuid());
  pairhttp::add_paired_device("two", "same", beta, pairhttp::new_device_uuid());
  pairhttp::add_paired_device("three", "", beta, pairhttp::new_device_uuid());
  EXPECT_EQ(pairhttp::find_paired_cert_by_uniqueid("same"), alpha);
  // The third device is stored with an empty id, yet an empty id finds nothing; otherwise a client
  // that sends none would be given that device's certificate.
  EXPECT_FALSE(pairhttp::find_paired_cert_by_uniqueid(""));
  EXPECT_FALSE(pairhttp::find_paired_cert_by_uniqueid("SAME"));
}

// A client names itself with whatever bytes it likes; the file must still
// read back, with every pairing and the login beside them.
TEST_F(paired_devices, TextThatIsNotUtf8IsStoredSoThatTheFileReadsBack) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each pair is what the client sends and what is stored. ED can't be followed by A0, so the
  // surrogate's three bytes are replaced one by one. F0 9F 8E is a good beginning of a four-byte
  // character, so the cut-off piece becomes one replacement. The text with a NUL needs its length
  // of 6 spelled out, or it would end after the "a".
  const std::pair<std::string, std::string> cases[] {
    {"\xE9", fffd},
    {"Caf\xE9", "Caf" + fffd},
    {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
    {"\xF0\x9F\x8E", fffd},  // cut short by the end
    {std::string("a\0\x01<&\"", 6), std::string("a\0\x01<&\"", 6)},
    {"Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  const auto path = state.state_file().string();
  pairhttp::read_paired_devices();
  const auto host_id = host_unique_id();
  ASSERT_EQ(store_web_credentials(path, "ann", "secret"), 0);
  for (const auto &[uniqueid, _] : cases) {
    // The same bytes go into the name and the unique id, so both members are tested.
    ASSERT_TRUE(pairhttp::add_paired_device("TV " + uniqueid, uniqueid, alpha, pairhttp::new_device_uuid()));
  }
  ASSERT_EQ(store_web_credentials(path, "ann", "secret"), 0) << "the file it rewrites reads back";

  set_host_unique_id("");
  pairhttp::read_paired_devices();
  EXPECT_EQ(host_unique_id(), host_id);
  auto devices = pairhttp::paired_devices_snapshot();
  ASSERT_EQ(devices.size(), std::size(cases));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto &[sent, stored] = cases[i];
    EXPECT_EQ(devices[i].uniqueid, stored) << i;
    EXPECT_EQ(devices[i].name, "TV " + stored) << i;
    // The lookup uses the bytes as sent, so they must be converted in the same way as when they
    // were stored. The first and fourth cases both become a single replacement character; the
    // devices share one certificate, so either match is right.
    EXPECT_EQ(pairhttp::find_paired_cert_by_uniqueid(sent), alpha) << i;
  }
  EXPECT_EQ(load_web_credentials(path), 0);
  EXPECT_EQ(web_credentials::username, "ann");
}

TEST_F(paired_devices, ALoginSavedBesideAPairingIsNeitherLostNorLosesIt) {
  // The web login and the paired devices share the file by default: each
  // rewrites it from its own read, so saves made at the same moment must
  // not undo one another.
  const auto path = state.state_file().string();
  pairhttp::read_paired_devices();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready {0};
    // Both threads spin here until the other has arrived, so the two saves begin as close together
    // as possible and not one thread start apart.
    auto start_together = [&ready] {
      ++ready;
      while (ready.load() < 2) {
      }
    };
    std::thread pairing([&] {
      start_together();
      pairhttp::add_paired_device("Device " + std::to_string(round), "", round % 2 ? alpha : beta, pairhttp::new_device_uuid());
    });
    std::thread login([&] {
      start_together();
      EXPECT_EQ(store_web_credentials(path, "user" + std::to_string(round), "secret"), 0);
    });
    pairing.join();
    login.join();
    auto tree = saved();
    // A lost login would leave the name of the round before, a lost pairing one device too few:
    // after round 0 there must be 1 device, after round 99 there must be 100.
    ASSERT_EQ(tree.get<std::string>("username", ""), "user" + std::to_string(round));
    ASSERT_EQ(tree.get_child("root.named_devices").size(), static_cast<std::size_t>(round + 1));
    // A failed EXPECT in the login thread doesn't end the test by itself; this stops at the round
    // where it happened.
    ASSERT_FALSE(HasFailure());
  }
}
