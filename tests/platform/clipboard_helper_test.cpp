// The project's clipboard helper on a private Xvfb, started the way the host
// starts it: it answers "READY 1", owns the clipboard with the exact text
// (read back by xclip, 1 MiB included), gives way to a newer helper, and
// without a display says it cannot serve.
#include "transfer/clipboard_helper_backend.h"

#include "command.h"
#include "platform/script_env.h"
#include "platform/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

  using namespace std::chrono_literals;
  using clipboard::offer_result;
  using clipboard::receipt_status;

  const std::string helper_program = VELTRANE_BINARY_DIR "/src/veltrane-clipboard";

  std::function<bool()> never_cancelled() {
    return [] { return false; };
  }

  std::string read_clipboard(const std::string &target = "") {
    auto result = test_support::run_command("xclip -o -selection clipboard" + (target.empty() ? "" : " -t " + target));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  // The host's back-end, pointed at the helper built beside the host.
  std::unique_ptr<clipboard::linux_backend> helper_backend(clipboard::linux_backend::clock_function clock = nullptr) {
    return std::make_unique<clipboard::linux_backend>(std::move(clock), [] { return std::optional(helper_program); });
  }

}  // namespace

TEST(ClipboardHelperProgram, OwnsTheClipboardWithTheExactText) {
  test_support::xvfb_server x(true, "640x480x24");
  ASSERT_TRUE(x.running());
  std::string mebibyte;
  for (int i = 0; mebibyte.size() < (1u << 20); ++i) {
    mebibyte += "line " + std::to_string(i) + "\t\xC3\xA9\xE2\x82\xAC\n";
  }
  mebibyte.resize(1 << 20);
  const std::string texts[] = {"na\xC3\xAFve\tcaf\xC3\xA9\t\xF0\x9F\x98\x80", mebibyte, "last"};
  auto backend = helper_backend();
  for (const auto &text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    // On the host's own clock: the answer comes within its deadline.
    ASSERT_EQ(backend->offer_text(text, never_cancelled()), offer_result(receipt_status::ready));
    EXPECT_TRUE(read_clipboard() == text) << read_clipboard().size() << " bytes read back";
  }

  auto targets = read_clipboard("TARGETS");
  for (const char *target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  }
  EXPECT_EQ(read_clipboard("TEXT"), "last");
}

TEST(ClipboardHelperProgram, StringTargetIsLatin1) {
  test_support::xvfb_server x(true, "640x480x24");
  ASSERT_TRUE(x.running());
  auto backend = helper_backend();
  ASSERT_EQ(backend->offer_text("caf\xC3\xA9 \xE2\x98\x83!", never_cancelled()), offer_result(receipt_status::ready));
  EXPECT_EQ(read_clipboard("STRING"), "caf\xE9 ?!");
  EXPECT_EQ(read_clipboard("UTF8_STRING"), "caf\xC3\xA9 \xE2\x98\x83!");
}

TEST(ClipboardHelperProgram, ANewerHelperTakesTheSelectionAndTheOlderEnds) {
  test_support::xvfb_server x(true, "640x480x24");
  ASSERT_TRUE(x.running());
  // The back-end's clock stands still: only the helper itself can end the older one.
  const auto frozen = std::chrono::steady_clock::now();
  auto backend = helper_backend([frozen] { return frozen; });
  ASSERT_EQ(backend->offer_text("older", never_cancelled()), offer_result(receipt_status::ready));
  ASSERT_EQ(backend->offer_text("newer", never_cancelled()), offer_result(receipt_status::ready));
  ASSERT_EQ(backend->retiring_pids().size(), 1u);
  for (auto give_up = std::chrono::steady_clock::now() + 60s; !backend->retiring_pids().empty() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
    backend->reap();
  }
  EXPECT_TRUE(backend->retiring_pids().empty());
  EXPECT_EQ(read_clipboard(), "newer");
}

TEST(ClipboardHelperProgram, WithoutADisplayItAnswersUnsupported) {
  test_support::scoped_env no_display("DISPLAY", std::nullopt);
  auto backend = helper_backend();
  EXPECT_EQ(backend->offer_text("text", never_cancelled()), offer_result(receipt_status::unsupported));
  EXPECT_EQ(backend->current_pid(), -1);
}
