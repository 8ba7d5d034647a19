#pragma once
// Which of a connection's streams sends next. Streams take turns, starting
// after the one served last: on a link that cannot keep up, a stream that
// always has bytes waiting (video) would otherwise hold back every stream
// ordered after it (the control records) for as long as the link stays tight.

#include <cstdint>
#include <map>

namespace quillmere {

  // The first stream after `last` (wrapping around) that `ready` accepts, or
  // `streams.end()` when none does.
  template <class Stream, class Ready>
  typename std::map<std::int64_t, Stream>::iterator next_stream_to_send(std::map<std::int64_t, Stream> &streams,
                                                                        std::int64_t last, Ready ready) {
    const auto after = streams.upper_bound(last);
    for (auto at = after; at != streams.end(); ++at) {
      if (ready(at->second)) {
        return at;
      }
    }
    for (auto at = streams.begin(); at != after; ++at) {
      if (ready(at->second)) {
        return at;
      }
    }
    return streams.end();
  }

}  // namespace quillmere
