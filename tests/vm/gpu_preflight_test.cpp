// The GPU-start preflight: the helper's answers as one table, the host's
// own refusals, and the passthrough start it guards, with stand-in helpers
// and a stand-in sudo.

#include "stream/rtsp_stream.h"
#include "support/sysfs_fixture.h"
#include "support/vm_environment.h"
#include "video/encoder_probe.h"
#include "vm/gpu_preflight.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

  namespace fs = std::filesystem;

  // Covers the path of a GPU start from the outside in: parsing the helper's JSON answer, the
  // manager's own refusals before any helper runs, and the scheduling of the service once the
  // answer is accepted. The helper is a small Python script and sudo a shell script, both written
  // into the temporary directory and reached through the configuration. What they leave on disk
  // proves whether and with which arguments they ran. The last two tests go through the complete
  // start, the others stop at the preflight.
  constexpr const char *uuid = "6f1c2a5e-0b7d-4c3e-9a1f-2d4b6c8e0a13";
  constexpr const char *gpu = "0000:03:00.0";
  constexpr const char *audio = "0000:03:00.1";

  // The three parts are joined by underscores in this order, and the parser accepts an instance
  // only if it names the same domain and both devices.
  std::string instance() {
    return std::string {uuid} + "_" + gpu + "_" + audio;
  }

  // The extra text goes in front of the closing brace, so it must bring its own comma.
  std::string accepted(const std::string &extra = "") {
    return R"({"protocol": 1, "status": true, "code": "ready", "message": "Ready.", "next_action": "Start.",)"
           R"( "vm_name": "game", "vm_uuid": ")" +
           std::string {uuid} + R"(", "unit_instance": ")" + instance() + "\"" + extra + "}";
  }

  // The member is added last and may repeat a name from the front part; the rows rely on the JSON
  // reader keeping the last of two equal names. The value is raw JSON, so a string has to carry
  // its own quotes.
  std::string with(const std::string &member, const std::string &value) {
    return R"({"protocol": 1, "status": true, "code": "ready", "message": "Ready.", "next_action": "Start.",)"
           R"( "vm_name": "game", "vm_uuid": ")" +
           std::string {uuid} + R"(", "unit_instance": ")" + instance() + R"(", ")" + member + "\": " + value + "}";
  }

  TEST(GpuPreflightAnswer, Table) {
    struct row {
      const char *name;
      std::string output;
      // Empty means that the caller has no expectation and any well-formed uuid of the answer will
      // do.
      std::string expected_uuid;
      bool ok;
      std::string code;
    };
    // Differs from the other uuid in its last digit only, so the comparison has to cover the full
    // length.
    const std::string other_uuid = "6f1c2a5e-0b7d-4c3e-9a1f-2d4b6c8e0a14";
    // Anything malformed or inconsistent ends in preflight_unavailable, while a well-formed
    // refusal keeps the helper's own code. The protocol is compared after conversion to an
    // integer: true and 1.7 both become 1 and pass, whereas the text "1" does not. An assignment
    // that already exists needs no instance.
    const row rows[] = {
      {"accepted", accepted(), uuid, true, "ready"},
      {"surrounding white space", "\n  " + accepted() + "\n\n", "", true, "ready"},
      {"a second line of text", accepted() + "\nok\n", "", false, "preflight_unavailable"},
      {"not an object", "[1]", "", false, "preflight_unavailable"},
      {"protocol 2", with("protocol", "2"), "", false, "preflight_unavailable"},
      {"protocol as text", with("protocol", "\"1\""), "", false, "preflight_unavailable"},
      {"protocol true", with("protocol", "true"), "", true, "ready"},
      {"protocol 1.7", with("protocol", "1.7"), "", true, "ready"},
      {"status as text", with("status", "\"true\""), "", false, "preflight_unavailable"},
      {"message missing", R"({"protocol":1,"status":false,"code":"x","next_action":"y"})", "", false, "preflight_unavailable"},
      {"optional member of the wrong type", with("already_assigned", "1"), "", false, "preflight_unavailable"},
      {"the helper's own refusal",
       R"({"protocol":1,"status":false,"code":"vm_running","message":"Stop it.","next_action":"Shut down.","vm_uuid":"X"})", "",
       false, "vm_running"},
      {"upper-case uuid",
       with("vm_uuid", "\"6F1C2A5E-0B7D-4C3E-9A1F-2D4B6C8E0A13\""), "", false, "preflight_unavailable"},
      {"another uuid than expected", accepted(), other_uuid, false, "preflight_unavailable"},
      {"another domain name", with("vm_name", "\"other\""), "", false, "preflight_unavailable"},
      {"already assigned without instance",
       R"({"protocol":1,"status":true,"code":"assigned","message":"m","next_action":"n","vm_name":"game","vm_uuid":")" +
         std::string {uuid} + R"(","already_assigned":true})",
       uuid, true, "assigned"},
      {"instance naming another audio function", with("unit_instance", "\"" + std::string {uuid} + "_" + gpu + "_0000:03:00.2\""),
       "", false, "preflight_unavailable"},
      {"instance with a shell word", with("unit_instance", "\"" + instance() + ";reboot\""), "", false,
       "preflight_unavailable"},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      auto result = vm::parse_gpu_preflight_answer(r.output, "game", r.expected_uuid, gpu, audio);
      EXPECT_EQ(result.ok, r.ok);
      EXPECT_EQ(result.code, r.code);
      // A refusal carries its texts through unchanged, even a uuid that would not pass in an
      // acceptance.
      if (r.code == "vm_running") {
        EXPECT_EQ(result.message, "Stop it.");
        EXPECT_EQ(result.next_action, "Shut down.");
        EXPECT_EQ(result.vm_uuid, "X");
      }
    }
  }

  // A file that cannot be opened reads as an empty string, so tests that care whether it exists
  // must ask the file system.
  std::string read_file(const fs::path &path) {
    std::ifstream in {path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  class GpuPreflight: public ::testing::Test {
  protected:
    GpuPreflight() {
      sysfs_.device(gpu, "0x030000");
      sysfs_.device(audio, "0x040300");
      // The configuration is complete before init runs; the helper and sudo files themselves are
      // written later, by the test that needs them.
      config::vm.vm_gpu_pci_id = gpu;
      config::vm.vm_gpu_audio_pci_id = audio;
      config::vm.vm_preflight_helper = (environment_.temp() / "gpu_preflight.py").string();
      config::vm.vm_sudo_path = (environment_.temp() / "sudo").string();
      manager_.init((environment_.temp() / "vm_state.json").string());
      for (const auto &info : manager_.list_vms()) {
        // Keeps the last listed id, which assumes that the environment starts with a single
        // domain, the one called test.
        id_ = info.vm_id;
      }
    }

    // A helper that records its arguments and prints `answer`.
    void helper(const std::string &answer, const std::string &before = "") {
      // Quoting escapes the quotes inside the JSON, so that it becomes one Python string literal.
      // The arguments are recorded before the extra statements run, so a helper that exits early
      // or sleeps still leaves its trace.
      std::ofstream {config::vm.vm_preflight_helper}
        << "import sys, time\n"
        << "open(" << std::quoted((environment_.temp() / "helper_args").string()) << ", 'w').write('|'.join(sys.argv[1:]))\n"
        << before << "sys.stdout.write(" << std::quoted(answer) << ")\n";
    }

    std::string helper_args() const { return read_file(environment_.temp() / "helper_args"); }

    // Uses the uuid that libvirt reports for the domain, because the manager compares the answer
    // with the VM it is about to start.
    std::string answer_for_test() {
      return R"({"protocol": 1, "status": true, "code": "ready", "message": "Ready.", "next_action": "Start.",)"
             R"( "vm_name": "test", "vm_uuid": ")" +
             *environment_.uuid_of("test") + R"(", "unit_instance": ")" + *environment_.uuid_of("test") + "_" + gpu + "_" +
             audio + "\"}";
    }

    test_support::vm_environment environment_;
    test_support::sysfs_fixture sysfs_;
    vm::VmManager manager_;
    std::int32_t id_ = -1;
  };

  TEST_F(GpuPreflight, HelperCommandLineAndFailures) {
    helper(answer_for_test());
    auto result = manager_.preflight_gpu_start(id_, "");
    EXPECT_TRUE(result.ok) << result.code;
    // An empty expected uuid is still passed as an argument of its own, visible as the two bars in
    // a row; leaving it out would shift the options after it.
    EXPECT_EQ(helper_args(), "--vm-name|test|--expected-uuid||--gpu|" + std::string {gpu} + "|--audio|" + audio);

    helper("", "sys.exit(1)\n");
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "preflight_unavailable");
    fs::remove(config::vm.vm_preflight_helper);
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "preflight_unavailable");
    // The runner refuses the argument; nothing starts.
    helper(answer_for_test());
    // Earlier calls in this test left a record; without removing it, the check below would find
    // the old one.
    fs::remove(environment_.temp() / "helper_args");
    // The explicit length keeps the zero byte inside the string. A program argument ends at its
    // first zero byte, so this value could not be passed on whole.
    EXPECT_EQ(manager_.preflight_gpu_start(id_, std::string {"a\0b", 3}).code, "preflight_unavailable");
    EXPECT_FALSE(fs::exists(environment_.temp() / "helper_args"));
  }

  TEST_F(GpuPreflight, SilentHelperMissesItsDeadline) {
    // The answer after the pause is a valid one, so only the deadline can turn this call into a
    // refusal.
    helper(answer_for_test(), "time.sleep(30)\n");
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "preflight_unavailable");
  }

  // All refusals run on one manager, and each step changes what the next one starts from. A valid
  // helper is in place throughout, so a missing record of its arguments shows that the host
  // refused by itself.
  TEST_F(GpuPreflight, HostRefusalsRunNoHelper) {
    helper(answer_for_test());
    EXPECT_EQ(manager_.preflight_gpu_start(77, "").code, "vm_not_found");
    config::vm.vm_enabled = false;
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "vm_not_found");
    config::vm.vm_enabled = true;

    {
      std::lock_guard lock {manager_.mutex};
      manager_.current_gpu_state = vm::GpuState::error_recovery_required;
    }
    auto recovery = manager_.preflight_gpu_start(id_, "");
    EXPECT_EQ(recovery.code, "gpu_recovery_required");
    EXPECT_EQ(recovery.next_action,
              "Shut down the host, confirm power-off, wait six minutes, then start Gaming/Bare Metal mode.");
    {
      std::lock_guard lock {manager_.mutex};
      manager_.current_gpu_state = vm::GpuState::bare_metal_streaming;
    }
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "host_stream_active");
    {
      std::lock_guard lock {manager_.mutex};
      // Back to a state that permits a start, so the next refusal can come from the pending launch
      // alone.
      manager_.current_gpu_state = vm::GpuState::bare_metal_ready;
    }
    // A launch waiting for its RTSP client.
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->id = 1;
    ASSERT_TRUE(rtsp_stream::raise_launch_session(launch));
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").code, "host_stream_active");
    // Without this, the waiting launch would go on refusing and hide the cases that follow.
    rtsp_stream::clear_launch_session(1);
    {
      std::lock_guard lock {manager_.mutex};
      manager_.gpu_pci_id.clear();
    }
    EXPECT_EQ(manager_.preflight_gpu_start(id_, "").message, "No physical GPU is available to the host.");
    EXPECT_FALSE(fs::exists(environment_.temp() / "helper_args"));

    // The capture lock held elsewhere.
    std::promise<void> locked;
    std::promise<void> release;
    // The lock is taken and kept by another thread. The first promise makes sure that it is held
    // before the preflight begins, the second lets it go afterwards.
    std::thread holder {[&] {
      auto lock = video::try_lock_encoder_probe();
      locked.set_value();
      release.get_future().wait();
    }};
    locked.get_future().wait();
    auto busy = manager_.preflight_gpu_start(id_, "");
    release.set_value();
    holder.join();
    // The manager's GPU address is still empty from the step above, so this code also shows that
    // the capture lock is judged before the missing GPU.
    EXPECT_EQ(busy.code, "host_capture_busy");
    EXPECT_EQ(busy.message, "Host capture initialization or launch is in progress.");
    EXPECT_FALSE(fs::exists(environment_.temp() / "helper_args"));
  }

  TEST_F(GpuPreflight, VmDeletedWhileTheHelperRuns) {
    auto started = environment_.temp() / "started";
    // The marker file tells the test that the helper is running, and the pause of one second
    // leaves time to remove the VM before the answer arrives.
    helper(answer_for_test(), "open(" + std::string {"'"} + started.string() + "', 'w').close()\ntime.sleep(1)\n");
    auto pending = std::async(std::launch::async, [&] { return manager_.preflight_gpu_start(id_, ""); });
    // Waits up to 2000 times 5 ms, about ten seconds, and then goes on, so a helper that never
    // starts cannot hang the test here.
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
    }
    {
      std::lock_guard lock {manager_.mutex};
      // Depends on the preflight not holding the mutex while the helper runs. The VM is gone by
      // the time the valid answer comes back, so the manager has to look it up a second time.
      manager_.domains.erase(id_);
    }
    EXPECT_EQ(pending.get().code, "vm_identity_changed");
  }

  TEST_F(GpuPreflight, PassthroughStartSchedulesTheServiceThroughSudo) {
    helper(answer_for_test());
    auto calls = environment_.temp() / "sudo_calls";
    // Appends each argument followed by a space, which explains the space at the end of the
    // expected text; a second call would show up as additional words.
    std::ofstream {config::vm.vm_sudo_path} << "#!/bin/sh\nprintf '%s ' \"$@\" >> " << calls.string() << "\n";
    // The stream creates a plain file, which cannot be run without the execute permission.
    fs::permissions(config::vm.vm_sudo_path, fs::perms::owner_all);
    ASSERT_TRUE(manager_.start_vm(id_, true, *environment_.uuid_of("test")));
    EXPECT_EQ(read_file(calls), "-n /usr/bin/systemctl start --no-block veltrane-vm-start@" + *environment_.uuid_of("test") +
                                  "_" + gpu + "_" + audio + ".service ");
    // With --no-block, systemctl returns once the job is queued, so this state means that the
    // start was scheduled and not that the domain is already up.
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::vm_running);
  }

  TEST_F(GpuPreflight, FailedSchedulingRestoresTheState) {
    helper(answer_for_test());
    // The helper's answer is still valid, so the failure lies in the scheduling step alone.
    std::ofstream {config::vm.vm_sudo_path} << "#!/bin/sh\nexit 1\n";
    fs::permissions(config::vm.vm_sudo_path, fs::perms::owner_all);
    EXPECT_FALSE(manager_.start_vm(id_, true, ""));
    // The failed start must not leave the GPU marked as starting or running, or the host would
    // lose the use of it.
    EXPECT_EQ(manager_.gpu_state(), vm::GpuState::bare_metal_ready);
    EXPECT_EQ(manager_.last_error_text(),
              "Unable to schedule the validated GPU helper. Check the VM-start service and sudoers permissions.");
  }

}  // namespace
