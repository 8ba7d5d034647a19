// Shards per second of the batched sender over loopback, with segmentation
// offload and through the sendmmsg fallback (the offload send made to fail).
// A thread drains the receiving socket so the sender runs as in a stream.

#include "platform/datagram.h"
#include "platform/linux/datagram_calls.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

  constexpr std::size_t shard_payload = 1408;
  constexpr std::size_t shard_header = 16;

  // Has sendmsg's signature, so it can replace that entry in the call table; it sends nothing and
  // reports EIO.
  ssize_t no_offload(int, const msghdr *, int) {
    errno = EIO;
    return -1;
  }

  struct loopback_pair {
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    std::atomic<bool> running {true};
    std::atomic<std::uint64_t> received {0};
    std::thread drain;

    // Binds the receiver to a port the kernel picks and reads it back, converted to host byte
    // order, before the drain starts.
    loopback_pair() {
      sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      socklen_t length = sizeof(a);
      getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length);
      port = ntohs(a.sin_port);
      // Without this limit a quiet socket would hold the drain in recvmmsg, and the join in the
      // destructor would not return.
      timeval tv {0, 100'000};
      setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      drain = std::thread([this] {
        std::vector<std::uint8_t> buffers(64 * 2048);
        std::vector<mmsghdr> messages(64);
        std::vector<iovec> iov(64);
        // Each message gets one 2048-byte slot, so message 3 writes from byte 6144. A shard of 16
        // + 1408 = 1424 bytes fits in a slot. The vectors are not resized afterwards, which keeps
        // these pointers valid.
        for (int i = 0; i < 64; ++i) {
          iov[i] = {buffers.data() + i * 2048, 2048};
          messages[i].msg_hdr = {};
          messages[i].msg_hdr.msg_iov = &iov[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (running) {
          const int n = recvmmsg(receiver, messages.data(), 64, 0, nullptr);
          // A timeout returns -1, which must not be added to the unsigned counter.
          if (n > 0) received += n;
        }
      });
    }
    // The drain may sit in its receive timeout before it sees the flag, and the sockets stay open
    // until it has ended.
    ~loopback_pair() {
      running = false;
      drain.join();
      ::close(sender);
      ::close(receiver);
    }
  };

  void batch(benchmark::State &state, bool offload) {
    const std::size_t blocks = static_cast<std::size_t>(state.range(0));
    loopback_pair pair;
    std::vector<std::uint8_t> headers(blocks * shard_header, 0x11);
    std::vector<std::uint8_t> payload(blocks * shard_payload, 0x22);
    const platf::payload_buffer buffer {payload.data(), payload.size()};
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // The request points at headers, payload and buffer, so these have to outlive the loop. With
    // 100 blocks that is 1600 header bytes and 140800 payload bytes, the payload described as a
    // single buffer.
    const platf::datagram_batch_request request {headers.data(), shard_header, {&buffer, 1}, shard_payload, 0, blocks,
                                                 pair.sender, loopback, pair.port, loopback};
    // A copy of the system table, so only the sendmsg entry differs in the fallback run.
    platf::detail::datagram_calls calls = platf::detail::system_datagram_calls();
    if (!offload) {
      calls.sendmsg = no_offload;
    }
    platf::detail::set_datagram_calls(&calls);
    for (auto _ : state) {
      benchmark::DoNotOptimize(platf::send_datagram_batch(request).sent);
    }
    // The table passed above is a local variable, so it is replaced before the function returns.
    platf::detail::set_datagram_calls(nullptr);
    state.counters["shards/s"] = benchmark::Counter(static_cast<double>(state.iterations() * blocks),
                                                    benchmark::Counter::kIsRate);
    // Shards counted by the drain over shards offered: 1.0 means all of them had been counted by
    // this point. The pair is built anew for each run, so both figures cover the same iterations.
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(pair.received.load()) /
                                                     static_cast<double>(state.iterations() * blocks));
  }

}  // namespace

BENCHMARK_CAPTURE(batch, offload, true)->Arg(32)->Arg(100)->Arg(256)->UseRealTime();
BENCHMARK_CAPTURE(batch, sendmmsg, false)->Arg(32)->Arg(100)->Arg(256)->UseRealTime();

BENCHMARK_MAIN();
