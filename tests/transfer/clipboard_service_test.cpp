// The clipboard service: who is served, one request at a time, the two
// tables and their limits, forwarding routes, cancelling a paste, failures,
// and stopping.
#include "clipboard_service_fixture.h"

#include <functional>

namespace {

  using namespace clipboard_test;

  const auto ready = static_cast<int>(clipboard::receipt_status::ready);

  // A route whose guest answers with the given status and body.
  struct guest {
    // Atomic because the service may run the callbacks on another thread than the test's.
    std::atomic<bool> live {true};
    std::atomic<bool> dies_while_answering {false};
    int status = 200;
    std::string body;
    std::vector<std::string> received;

    // This callable and the one from forward() hold a plain pointer to the guest, so the guest
    // must live for as long as the service may call them.
    std::function<bool()> alive() {
      return [this] { return live.load(); };
    }
    clipboard::forward_function forward() {
      // The envelope is recorded first, so a test can tell a request that never arrived from an
      // answer that was thrown away. When the guest is to die, live turns false before the return,
      // and a liveness check made after the answer sees it.
      return [this](const std::string &envelope) {
        received.push_back(envelope);
        if (dies_while_answering) {
          live = false;
        }
        return std::pair {status, body};
      };
    }
  };

  // Polls every 5 ms for up to 30 seconds on the caller's thread. The condition must take and
  // release its own locks, or it would block the worker it waits for.
  bool wait_until(const std::function<bool()> &condition) {
    for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
  }

}  // namespace

// An unknown id, a session not yet active and a closed one get the same 403 with an empty body, so
// the answer does not tell them apart.
TEST(ClipboardService, OnlyActiveSessionsAreServed) {
  service_fixture fixture;
  auto opened = fixture.service.open_session(secret, session_id('o'));
  auto closed = fixture.open_active('c');
  closed->close();
  clipboard::session unknown(secret, session_id('u'));

  EXPECT_EQ(fixture.submit(seal_request(unknown, 1, "x")), std::pair(403, std::string()));
  EXPECT_EQ(fixture.submit(seal_request(*opened, 1, "x")), std::pair(403, std::string()));
  EXPECT_EQ(fixture.submit(seal_request(*closed, 1, "x")), std::pair(403, std::string()));
  // Refused before opening: the sequence is still unused.
  EXPECT_EQ(opened->last_sequence.load(), 0u);
  EXPECT_TRUE(opened->activate());
  // Sends sequence 1 again on purpose: had the refusal above used it up, this receipt would say
  // stale and not ready.
  auto [status, body] = fixture.submit(seal_request(*opened, 1, "x"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(open_receipt(*opened, body)->status, ready);
}

TEST(ClipboardService, OneRequestAtATimeForTheWholeHost) {
  service_fixture fixture;
  auto first = fixture.open_active('a');
  auto second = fixture.open_active('b');
  // Holding the offer keeps the service busy until release(), so the refusals below do not depend
  // on timing.
  fixture.log->hold = true;

  reply_box pasting;
  // Goes to the service directly, since the fixture's submit would wait for a reply that cannot
  // come while the offer is held.
  fixture.service.submit(seal_request(*first, 1, "first"), pasting.function());
  ASSERT_TRUE(fixture.log->wait_offering());
  // Refusals come at once, on the caller's thread.
  for (auto *owner : {first.get(), second.get()}) {
    reply_box refused;
    fixture.service.submit(seal_request(*owner, 2, "more"), refused.function());
    EXPECT_TRUE(refused.answered());
    EXPECT_EQ(refused.wait(), std::pair(409, std::string()));
  }
  fixture.log->release();
  EXPECT_EQ(open_receipt(*first, pasting.wait().second)->status, ready);
  EXPECT_EQ(pasting.calls(), 1);

  // Follows the first reply at once, so the service has to be free again before it sends a reply;
  // otherwise this request could meet a 409.
  auto [status, body] = fixture.submit(seal_request(*second, 2, "after"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(open_receipt(*second, body)->sequence, 2u);
}

TEST(ClipboardService, SixtyFourSessionsLiveAtMost) {
  service_fixture fixture;
  std::vector<std::shared_ptr<clipboard::session>> sessions;
  for (int i = 0; i < 64; ++i) {
    auto made = fixture.service.open_session(secret, session_id(static_cast<char>(i)));
    ASSERT_TRUE(made) << i;
    sessions.push_back(made);
  }
  // The ids so far are filled with the bytes 0 to 63, and 0x70 is 112, so only the limit can
  // explain this refusal.
  EXPECT_FALSE(fixture.service.open_session(secret, session_id('\x70')));
  // Its owner lets one go; the next open purges it and has room.
  sessions.erase(sessions.begin() + 10);
  // The returned session is a temporary and dies with this statement, leaving 63 alive. The
  // refusal of '\x01' below is therefore due to the duplicate id and not to a full table.
  EXPECT_TRUE(fixture.service.open_session(secret, session_id('\x70')));

  EXPECT_FALSE(fixture.service.open_session(secret, session_id('\x01'))) << "an id that lives";
  // A wrong id size yields an empty pointer, whereas a wrong secret size on the next line throws
  // from key derivation; callers have to handle both.
  EXPECT_FALSE(fixture.service.open_session(secret, std::string(15, 'x')));
  EXPECT_THROW(fixture.service.open_session(std::string(8, 's'), session_id('\x71')), std::runtime_error);
}

TEST(ClipboardService, RoutesAndSessionsNeverShareAnId) {
  service_fixture fixture;
  guest vm;
  EXPECT_TRUE(fixture.service.add_route(session_id('r'), 7, vm.alive(), vm.forward()));
  EXPECT_FALSE(fixture.service.open_session(secret, session_id('r')));

  // Even a session its owner dropped keeps its id until the next open purges it.
  fixture.service.open_session(secret, session_id('s'));
  EXPECT_FALSE(fixture.service.add_route(session_id('s'), 8, vm.alive(), vm.forward()));
  // Uses another owner number than the first route did, so this is a clash of ids and not an owner
  // replacing its own route.
  EXPECT_FALSE(fixture.service.add_route(session_id('r'), 8, vm.alive(), vm.forward())) << "a route's id";
  EXPECT_FALSE(fixture.service.add_route(std::string(17, 'q'), 8, vm.alive(), vm.forward()));

  guest dead;
  // Liveness is already checked when a route is added, not just when a request is forwarded.
  dead.live = false;
  EXPECT_FALSE(fixture.service.add_route(session_id('d'), 9, dead.alive(), dead.forward()));
}

// Both routes name owner 5, so adding the second removes the first and its id is refused with 403
// from then on.
TEST(ClipboardService, ANewRouteReplacesItsOwnersRoute) {
  service_fixture fixture;
  guest vm;
  vm.body = std::string(58, 'R');
  ASSERT_TRUE(fixture.service.add_route(session_id('1'), 5, vm.alive(), vm.forward()));
  ASSERT_TRUE(fixture.service.add_route(session_id('2'), 5, vm.alive(), vm.forward()));

  // These sessions only seal envelopes and are not opened in the service, which picks the route by
  // the id in the envelope.
  clipboard::session old_route(secret, session_id('1'));
  clipboard::session new_route(secret, session_id('2'));
  EXPECT_EQ(fixture.submit(seal_request(old_route, 1, "x")).first, 403);
  // The body of 58 'R' bytes is no real receipt but passes through unchanged: the service hands on
  // the guest's answer without opening it.
  EXPECT_EQ(fixture.submit(seal_request(new_route, 1, "x")), std::pair(200, vm.body));
  // A single entry shows that the envelope with the replaced id did not reach the guest.
  ASSERT_EQ(vm.received.size(), 1u);
  EXPECT_EQ(vm.received[0].substr(4, 16), session_id('2'));
}

// A guest's answer keeps its own status, as the 409 row shows, unless the body is too long (256
// bytes pass, 300 do not) or the guest is no longer alive once it has answered. In those two cases
// the client gets 403 and an empty body.
TEST(ClipboardService, ForwardedAnswersPassOnlyFromALiveGuestAndOnlyAsLongAsAReceipt) {
  struct case_t {
    const char *name;
    int status;
    std::string body;
    bool dies_while_answering;
    std::pair<int, std::string> answer;
  };
  const case_t cases[] = {
    {"58-byte receipt", 200, std::string(58, 'A'), false, {200, std::string(58, 'A')}},
    {"the guest's own refusal", 409, "", false, {409, ""}},
    {"256 bytes", 200, std::string(256, 'B'), false, {200, std::string(256, 'B')}},
    {"300 bytes", 200, std::string(300, 'C'), false, {403, ""}},
    {"guest ended while answering", 200, std::string(58, 'D'), true, {403, ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_fixture fixture;
    guest vm;
    vm.status = c.status;
    vm.body = c.body;
    vm.dies_while_answering = c.dies_while_answering;
    ASSERT_TRUE(fixture.service.add_route(session_id('g'), 1, vm.alive(), vm.forward()));
    clipboard::session in_guest(secret, session_id('g'));
    EXPECT_EQ(fixture.submit(seal_request(in_guest, 1, "x")), c.answer);
  }

  service_fixture fixture;
  guest gone;
  ASSERT_TRUE(fixture.service.add_route(session_id('g'), 1, gone.alive(), gone.forward()));
  // The route was accepted while the guest lived. Ending it before the request shows that liveness
  // is checked ahead of forwarding too: the guest receives nothing.
  gone.live = false;
  clipboard::session in_guest(secret, session_id('g'));
  EXPECT_EQ(fixture.submit(seal_request(in_guest, 1, "x")).first, 403);
  EXPECT_TRUE(gone.received.empty());
}

TEST(ClipboardService, ClosingTheSessionMidPasteCancelsItWithoutAReceipt) {
  service_fixture fixture;
  auto owner = fixture.open_active('a');
  fixture.log->hold = true;
  reply_box box;
  fixture.service.submit(seal_request(*owner, 1, "text"), box.function());
  ASSERT_TRUE(fixture.log->wait_offering());
  // The held offer asks cancelled() about every 5 ms, and closing the session makes it true. The
  // back-end then returns unavailable, but the client gets a bare 403, as a closed session earns
  // no receipt.
  owner->close();
  EXPECT_EQ(box.wait(), std::pair(403, std::string()));
  // Declared after the fixture and so released before it is destroyed; stopping the service calls
  // stop_all(), which takes this same mutex.
  std::lock_guard lock(fixture.log->mutex);
  EXPECT_TRUE(fixture.log->saw_cancel);
}

// The back-end's exception is raised while the service processes the request and must be caught
// there: one that escaped a thread would end the process. The second request shows that the
// service is still working.
TEST(ClipboardService, FailuresWhileProcessingAnswer503AndTheServiceGoesOn) {
  service_fixture fixture;
  auto owner = fixture.open_active('a');
  fixture.log->throws = true;
  EXPECT_EQ(fixture.submit(seal_request(*owner, 1, "text")), std::pair(503, std::string()));
  fixture.log->throws = false;
  EXPECT_EQ(fixture.submit(seal_request(*owner, 2, "text")).first, 200);
}

TEST(ClipboardService, ResultsOfTheBackEndReachTheReceipt) {
  struct case_t {
    const char *name;
    std::uint32_t result;
    int status;
    int gesture;
  };
  // The expected numbers are written out and not taken from the enums, so renumbering a status or
  // gesture fails here. They are the bytes a client reads: 0 with 3 for ready by Shift+Insert, 3
  // with 1 for busy.
  const case_t cases[] = {
    {"ready, Shift+Insert", clipboard::offer_result(clipboard::receipt_status::ready, clipboard::paste_gesture::shift_insert), 0, 3},
    {"busy", clipboard::offer_result(clipboard::receipt_status::busy), 3, 1},
    // A refusal names Ctrl+V whatever the back-end put beside it.
    {"unavailable with another gesture", clipboard::offer_result(clipboard::receipt_status::unavailable, clipboard::paste_gesture::shift_insert), 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    service_fixture fixture;
    fixture.log->result = c.result;
    auto owner = fixture.open_active('a');
    auto receipt = open_receipt(*owner, fixture.submit(seal_request(*owner, 1, "x")).second);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(std::pair(receipt->status, receipt->gesture), std::pair(c.status, c.gesture));
  }

  // A service without a back-end still opens sessions and requests; it answers with a real
  // receipt, status 2 and gesture 1, and not with an HTTP error.
  clipboard::service without_backend(nullptr);
  auto owner = without_backend.open_session(secret, session_id('n'));
  owner->activate();
  reply_box box;
  without_backend.submit(seal_request(*owner, 1, "x"), box.function());
  auto receipt = open_receipt(*owner, box.wait().second);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(std::pair(receipt->status, receipt->gesture), std::pair(2, 1));
}

TEST(ClipboardService, TheIdleWorkerLetsTheBackEndReap) {
  service_fixture fixture;
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(fixture.log->mutex);
    // No request is sent, so these calls come from the idle worker alone; asking for two shows
    // that it repeats them.
    return fixture.log->reaps >= 2;
  }));
}

TEST(ClipboardService, StoppingCancelsThePasteClosesSessionsAndRefusesEverythingAfter) {
  service_fixture fixture;
  auto owner = fixture.open_active('a');
  // Left unactivated, to show that stopping also closes sessions that are merely open.
  auto waiting = fixture.service.open_session(secret, session_id('w'));
  fixture.log->hold = true;
  reply_box box;
  fixture.service.submit(seal_request(*owner, 1, "text"), box.function());
  ASSERT_TRUE(fixture.log->wait_offering());

  fixture.service.stop();
  EXPECT_EQ(box.wait(), std::pair(403, std::string()));
  EXPECT_EQ(owner->current_state(), clipboard::session_state::closed);
  EXPECT_EQ(waiting->current_state(), clipboard::session_state::closed);
  {
    std::lock_guard lock(fixture.log->mutex);
    EXPECT_TRUE(fixture.log->saw_cancel);
    EXPECT_EQ(fixture.log->stops, 1);
  }

  // The session is closed as well, which alone would give 403; the 503 shows that a stopped
  // service refuses before it looks at the session.
  EXPECT_EQ(fixture.submit(seal_request(*owner, 2, "text")), std::pair(503, std::string()));
  // Four bytes are below the 56-byte minimum, and the size check comes even before the check for a
  // stopped service.
  EXPECT_EQ(fixture.submit("QCB1"), std::pair(400, std::string()));
  EXPECT_FALSE(fixture.service.open_session(secret, session_id('n')));
  guest vm;
  EXPECT_FALSE(fixture.service.add_route(session_id('r'), 1, vm.alive(), vm.forward()));
  // A repeated stop has to be harmless, because the fixture's destructor tears down the same
  // service again.
  fixture.service.stop();
}

TEST(ClipboardService, TheProcessWideServiceStartsOnceAndStopsOnce) {
  // Needs a process with no service running yet; a test that left one started would fail here.
  ASSERT_FALSE(clipboard::current_service());
  auto started = clipboard::start_service();
  ASSERT_TRUE(started);
  EXPECT_EQ(clipboard::start_service(), started);
  EXPECT_EQ(clipboard::current_service(), started);

  auto owner = started->open_session(secret, session_id('p'));
  owner->activate();
  // The local pointer keeps the object alive past this call, so the later submit reaches a stopped
  // service and not a destroyed one.
  clipboard::stop_service();
  EXPECT_FALSE(clipboard::current_service());
  EXPECT_EQ(owner->current_state(), clipboard::session_state::closed);
  // A caller still holding it is refused.
  reply_box box;
  started->submit(seal_request(*owner, 1, "x"), box.function());
  EXPECT_EQ(box.wait(), std::pair(503, std::string()));
  clipboard::stop_service();
  EXPECT_FALSE(clipboard::current_service());
}

TEST(ClipboardService, AReplyMayDropTheLastReferenceToTheService) {
  auto log = std::make_shared<backend_log>();
  log->hold = true;
  reply_box box;
  // Held by shared_ptr and not through the fixture, which owns its service as a member and could
  // not let go of it early.
  auto held = std::make_shared<clipboard::service>(std::make_unique<steered_backend>(log));
  auto owner = held->open_session(secret, session_id('l'));
  owner->activate();
  auto forward_reply = box.function();
  // The reply captures a copy of the pointer, so the service is kept alive by a callback it holds
  // itself until that callback is destroyed.
  held->submit(seal_request(*owner, 1, "x"), [held, forward_reply](int status, std::string body) { forward_reply(status, std::move(body)); });
  ASSERT_TRUE(log->wait_offering());
  // Now only the queued reply holds the service; it goes on the worker.
  held.reset();
  log->release();
  EXPECT_EQ(box.wait().first, 200);
  // The reply arrives before the service is gone, hence the polling. The destructor runs on the
  // worker, so it must not join that thread from itself; one stop_all() shows that the teardown
  // got through.
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(log->mutex);
    return log->stops == 1;
  }));
}
