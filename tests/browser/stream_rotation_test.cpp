// Streams of one connection take turns: a stream that always has bytes
// waiting must not hold back the streams ordered after it.
#include "quic/stream_rotation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

  struct waiting {
    bool ready;
  };

  std::vector<std::int64_t> turns(std::map<std::int64_t, waiting> streams, std::int64_t last, int count) {
    std::vector<std::int64_t> served;
    for (int i = 0; i < count; ++i) {
      auto next = quillmere::next_stream_to_send(streams, last, [](const waiting &w) { return w.ready; });
      if (next == streams.end()) {
        break;
      }
      last = next->first;
      served.push_back(last);
    }
    return served;
  }

  TEST(StreamRotation, ReadyStreamsTakeTurnsInOrderAfterTheLastOneServed) {
    struct case_t {
      std::map<std::int64_t, waiting> streams;
      std::int64_t last;
      std::vector<std::int64_t> expected;
    } cases[] = {
      // The gateway's video stream (3) always has bytes; the browser's
      // control stream (4) still gets every other turn.
      {{{3, {true}}, {4, {true}}}, -1, {3, 4, 3, 4}},
      {{{0, {true}}, {3, {true}}, {4, {true}}}, 3, {4, 0, 3, 4}},
      // Streams with nothing to send are passed over, wrapping around.
      {{{0, {false}}, {3, {true}}, {4, {false}}, {8, {true}}}, 8, {3, 8, 3, 8}},
      // The one served last may go again when it is the only one ready, even
      // after it has left the map.
      {{{3, {true}}}, 3, {3, 3}},
      {{{3, {true}}, {8, {false}}}, 5, {3, 3}},
      {{{3, {false}}}, -1, {}},
      {{}, -1, {}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(turns(c.streams, c.last, static_cast<int>(c.expected.size()) + (c.expected.empty() ? 1 : 0)), c.expected)
        << "after " << c.last;
    }
  }

}  // namespace
