// The browser entry of the transfer service: what the browser bridge reaches
// through the handler slot that the pairing HTTPS server fills when it binds
// and empties when it goes.
#include "support/private_config_directory.h"

#include "pairing/https_server.h"

#include "foundation/config.h"
#include "foundation/host_supervision.h"
#include "server_thread.h"
#include "tls_files.h"
#include "transfer/transfer_digest.h"
#include "transfer/transfer_service.h"

#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

  const std::string browser_owner = "browser:" + std::string(64, 'A');

  using answer = std::pair<int, nlohmann::json>;

  // `linger`: how long the reply callback goes on once the answer is out, as
  // the bridge's does while it writes the answer to the gateway.
  std::future<answer> submit(const std::string &owner, browser::files::request request,
                             std::chrono::milliseconds linger = 0ms) {
    auto promise = std::make_shared<std::promise<answer>>();
    auto future = promise->get_future();
    browser::submit_transfer_request(owner, std::move(request), [promise, linger](int status, nlohmann::json body) {
      promise->set_value({status, std::move(body)});
      std::this_thread::sleep_for(linger);
    });
    return future;
  }

  answer submit_and_wait(const std::string &owner, browser::files::request request) {
    auto future = submit(owner, std::move(request));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  struct browser_entry_fixture {
    test_support::temp_directory uploads {"browser-entry"};
    config::transfer_settings saved = config::transfer;
    std::unique_ptr<pairhttp::VeltraneHTTPSServer> server;
    std::unique_ptr<test_support::server_thread<pairhttp::VeltraneHTTPSServer>> running;

    browser_entry_fixture() {
      config::transfer.file_transfer_enable = true;
      config::transfer.file_transfer_dir = uploads.path().string();
      config::transfer.file_download_enable = false;
      host_supervision::report_application_ready(true);
      server = std::make_unique<pairhttp::VeltraneHTTPSServer>(test_support::test_tls_files().server.certificate,
                                                               test_support::test_tls_files().server.key);
      running = std::make_unique<test_support::server_thread<pairhttp::VeltraneHTTPSServer>>(*server);
    }

    ~browser_entry_fixture() {
      stop();
      config::transfer = saved;
    }

    void stop() {
      running.reset();
      server.reset();
    }
  };

  browser::files::request status_of(const std::string &id) {
    return {"status", id, {}, 0, false};
  }

}  // namespace

TEST(BrowserEntry, CapabilitiesAndTheOwnerForm) {
  browser_entry_fixture f;
  auto [status, body] = submit_and_wait(browser_owner, {"capabilities", {}, {}, 0, false});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (nlohmann::json {{"status", true}, {"protocol", 2}, {"enabled", true}, {"downloads", false},
                                   {"max_bytes", 104857600}, {"chunk_bytes", 1048576}, {"directory", f.uploads.path().string()},
                                   {"conflict", "keep-both"}, {"checksum", "sha256"}, {"folder_uploads", false}}));
  config::transfer.file_transfer_max_mb = 0;
  EXPECT_EQ(submit_and_wait(browser_owner, {"capabilities", {}, {}, 0, false}).second.at("max_bytes"), 9007199254740991ULL);

  for (const auto &owner : {std::string("browser:") + std::string(63, 'A'), std::string("browsex:") + std::string(64, 'A'),
                            std::string(64, 'a')}) {
    auto refused = submit_and_wait(owner, {"capabilities", {}, {}, 0, false});
    EXPECT_EQ(refused, (answer {401, {{"status", false}, {"error", "Browser account required"}}})) << owner;
  }
  auto browse = submit_and_wait(browser_owner, {"browse", {}, {}, 0, true});
  EXPECT_EQ(browse.second.at("error"), "This transfer direction is disabled in Host File transfer settings");

  // An upload through the entry lands like any other.
  nlohmann::json create = {{"request_id", "web-1"}, {"name", "from-browser.txt"}, {"bytes", 2},
                           {"sha256", file_transfer::sha256_text("hi")}};
  auto created = submit_and_wait(browser_owner, {"create", {}, create.dump(), 0, false});
  ASSERT_EQ(created.first, 200) << created.second.dump();
  auto id = created.second.at("id").get<std::string>();
  EXPECT_EQ(submit_and_wait(browser_owner, {"chunk", id, "hi", 0, false}).first, 200);
  EXPECT_EQ(submit_and_wait(browser_owner, {"complete", id, {}, 0, false}).second.at("saved_as"), "from-browser.txt");
}

TEST(BrowserEntry, AThirdRequestIsRefusedAtOnce) {
  browser_entry_fixture f;
  std::unique_lock held(f.server->transfers.journal.mutex);
  auto first = submit(browser_owner, status_of(std::string(32, '1')), 500ms);
  auto second = submit(browser_owner, status_of(std::string(32, '2')), 500ms);
  auto third = submit_and_wait(browser_owner, status_of(std::string(32, '3')));
  EXPECT_EQ(third, (answer {429, {{"status", false}, {"error", "Host transfer service is busy; retry later"}}}));
  held.unlock();
  EXPECT_EQ(first.get().first, 404);
  EXPECT_EQ(second.get().first, 404);
  // Answered requests hold no slot, also while their answers are still on the way.
  EXPECT_EQ(submit_and_wait(browser_owner, status_of(std::string(32, '4'))).first, 404);

  host_supervision::report_application_ready(false);
  auto starting = submit_and_wait(browser_owner, status_of(std::string(32, '5')));
  host_supervision::report_application_ready(true);
  EXPECT_EQ(starting, (answer {503, {{"status", false}, {"error", "Host is starting or stopping"}}}));
}

TEST(BrowserEntry, ARequestQueuedAtTheStopIsAnsweredAndLaterOnesFindNoService) {
  browser_entry_fixture f;
  // Both workers busy: the admitted request waits in the queue.
  std::promise<void> release_workers;
  auto released = release_workers.get_future().share();
  for (int i = 0; i < 2; ++i) {
    f.server->transfers.post_job([released] { released.wait(); });
  }
  auto queued = submit(browser_owner, status_of(std::string(32, '1')));
  auto slots = f.server->transfers.slots;
  std::thread stopping([&] { f.stop(); });
  while (!slots->stopping) {
    std::this_thread::sleep_for(5ms);
  }
  release_workers.set_value();
  stopping.join();
  ASSERT_EQ(queued.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(queued.get(), (answer {503, {{"status", false}, {"error", "Host is stopping"}}}));
  EXPECT_EQ(submit_and_wait(browser_owner, status_of(std::string(32, '2'))),
            (answer {503, {{"status", "error"}, {"error", "Host transfer service is unavailable"}}}));
  EXPECT_EQ(slots->requests->in_use(), 0);
}
