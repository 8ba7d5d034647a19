#include "recording_fixture.h"
#include "uhid_peer.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using vinput_test::UhidKernel;

uhid::DeviceDefinition hid_definition() {
  uhid::DeviceDefinition definition;
  definition.name = "test hid";
  definition.phys = "phys-1";
  definition.uniq = "";
  definition.bus = BUS_BLUETOOTH;
  definition.vendor = 0x054C;
  definition.product = 0x0CE6;
  definition.version = 0x8111;
  definition.report_descriptor = {0x05, 0x01, 0x09, 0x05, 0xC0};
  return definition;
}

uhid::Device made(vinput::Result<uhid::Device> result) {
  if (result.index() == 1) {
    ADD_FAILURE() << std::get<1>(result);
  }
  return std::get<0>(std::move(result));
}

TEST(UhidDevice, CreateSendsTheDefinitionAsOneCreateRecord) {
  UhidKernel kernel;
  auto definition = hid_definition();
  definition.name = std::string(200, 'n');  // longer than the field: cut, still terminated
  auto device = made(uhid::Device::create(definition, nullptr));
  const auto record = kernel.peer()->next_of(UHID_CREATE2);
  ASSERT_TRUE(record);
  const auto &create = record->u.create2;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(create.name)), std::string(127, 'n'));
  EXPECT_STREQ(reinterpret_cast<const char *>(create.phys), "phys-1");
  EXPECT_STREQ(reinterpret_cast<const char *>(create.uniq), "");
  EXPECT_EQ(create.bus, BUS_BLUETOOTH);
  EXPECT_EQ(create.vendor, 0x054Cu);
  EXPECT_EQ(create.product, 0x0CE6u);
  EXPECT_EQ(create.version, 0x8111u);
  EXPECT_EQ(create.country, 0u);
  EXPECT_EQ(create.rd_size, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(create.rd_data, create.rd_data + 6),
            (std::vector<std::uint8_t> {0x05, 0x01, 0x09, 0x05, 0xC0, 0x00}));
}

TEST(UhidDevice, TheHandlerRunsOnTheReaderAndAnswersThroughItsDescriptor) {
  UhidKernel kernel;
  auto device = made(uhid::Device::create(hid_definition(), [](const uhid_event &event, int fd) {
    if (event.type == UHID_GET_REPORT) {
      uhid_event reply {};
      reply.type = UHID_GET_REPORT_REPLY;
      reply.u.get_report_reply.id = event.u.get_report.id;
      reply.u.get_report_reply.size = 1;
      reply.u.get_report_reply.data[0] = event.u.get_report.rnum;
      uhid::write_event(fd, reply);
    }
  }));
  auto peer = kernel.peer();
  uhid_event request {};
  request.type = UHID_GET_REPORT;
  request.u.get_report.id = 77;
  request.u.get_report.rnum = 0x42;
  peer->send(request);
  const auto reply = peer->next_of(UHID_GET_REPORT_REPLY);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->u.get_report_reply.id, 77u);
  EXPECT_EQ(reply->u.get_report_reply.data[0], 0x42);
}

TEST(UhidDevice, DestructionWritesOneDestroyAndClosesOnceTheReaderHasEnded) {
  UhidKernel kernel;
  {
    auto device = made(uhid::Device::create(hid_definition(), nullptr));
    // A moved-from device writes and closes nothing.
    auto moved = std::move(device);
  }
  auto peer = kernel.peer();
  ASSERT_TRUE(peer->next_of(UHID_CREATE2));
  ASSERT_TRUE(peer->wait_closed());
  const auto rest = peer->take();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].type, UHID_DESTROY);
}

TEST(UhidDevice, TheDescriptorStaysOpenWhileTheReaderStillRuns) {
  UhidKernel kernel;
  // The handler shares what it touches: the reader is detached, so the test
  // cannot join it, and only learns that it ended through the descriptor.
  struct handler_state {
    std::mutex lock;
    std::condition_variable changed;
    bool in_handler = false;
    bool release = false;
  };
  const auto state = std::make_shared<handler_state>();
  auto device = std::make_unique<uhid::Device>(made(uhid::Device::create(hid_definition(), [state](const uhid_event &, int) {
    std::unique_lock guard {state->lock};
    state->in_handler = true;
    state->changed.notify_all();
    state->changed.wait(guard, [&] { return state->release; });
  })));
  auto peer = kernel.peer();
  uhid_event start {};
  start.type = UHID_START;
  peer->send(start);
  {
    std::unique_lock guard {state->lock};
    ASSERT_TRUE(state->changed.wait_for(guard, std::chrono::seconds {10}, [&] { return state->in_handler; }));
  }
  // Destroyed while the reader is busy: its descriptor number must not be
  // freed for another file under it.
  device.reset();
  ASSERT_TRUE(peer->next_of(UHID_DESTROY));
  EXPECT_FALSE(peer->wait_closed(std::chrono::milliseconds {200}));
  {
    std::lock_guard guard {state->lock};
    state->release = true;
    state->changed.notify_all();
  }
  EXPECT_TRUE(peer->wait_closed());
}

TEST(UhidDevice, FailuresComeBackAsTheSystemsText) {
  const int threads = vinput_test::thread_count();
  uhid::set_opener([] {
    errno = EACCES;
    return -1;
  });
  auto refused = uhid::Device::create(hid_definition(), nullptr);
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<1>(refused), std::strerror(EACCES));

  // The kernel refusing the create record: the write fails.
  std::signal(SIGPIPE, SIG_IGN);
  int opened = -1;
  uhid::set_opener([&opened] {
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    close(pair[1]);
    return opened = pair[0];
  });
  auto unwritten = uhid::Device::create(hid_definition(), nullptr);
  uhid::set_opener(nullptr);
  ASSERT_EQ(unwritten.index(), 1u);
  EXPECT_EQ(std::get<1>(unwritten), std::strerror(EPIPE));
  // Its descriptor was closed again.
  EXPECT_EQ(fcntl(opened, F_GETFD), -1);
  EXPECT_EQ(vinput_test::thread_count(), threads);
}

TEST(UhidDevice, WriteFailuresAndShortWrites) {
  uhid_event event {};
  const auto bad = uhid::write_event(-1, event);
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_EQ(std::get<1>(bad), std::strerror(EBADF));

  // A one-page pipe takes only part of a record.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  const auto partial = uhid::write_event(pipe_fds[1], event);
  ASSERT_EQ(partial.index(), 1u);
  EXPECT_EQ(std::get<1>(partial), std::strerror(EFAULT));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
