#pragma once
// One running browser stream: the host's session channel on one side, the
// browser's WebTransport session with its control stream, recovery stream
// and datagrams on the other, and the state the session's tasks share.

#include "common/shared_slot.h"
#include "common/tcp_connection.h"
#include "media_sender/video_queue.h"
#include "media_sender/video_rate.h"
#include "protocol/host_writer.h"
#include "webtransport/wt_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {

  struct stream_session {
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t audio_capacity = 8;
    static constexpr std::size_t control_limit = 8192;

    stream_session(tcp_connection &channel, std::shared_ptr<wt_session> wt, std::shared_ptr<wt_stream> control,
                   std::shared_ptr<wt_stream> recovery, context_ptr ctx);
    ~stream_session();
    stream_session(const stream_session &) = delete;
    stream_session &operator=(const stream_session &) = delete;

    tcp_connection &channel;
    hostWriter host;
    const std::shared_ptr<wt_session> wt;
    const std::shared_ptr<wt_stream> control;
    const std::shared_ptr<wt_stream> recovery;
    const context_ptr ctx;

    videoQueue video;
    videoRate rate;

    std::atomic<std::uint64_t> sentBytes {0};
    std::atomic<std::uint64_t> completedVideo {0};
    std::atomic<std::uint64_t> encodedBytes {0};
    std::atomic<std::uint64_t> droppedAudio {0};
    std::atomic<bool> keyNeeded {false};
    std::atomic<bool> keyInFlight {false};
    // When the send under way began; empty while none is.
    shared_slot<const clock::time_point> videoWriteStart;
    shared_slot<const clock::time_point> audioSendStart;

    // One control record to the browser: serialised, 1 s write deadline, at most 8192 bytes.
    error writeBrowserControl(std::string_view payload);
    // The browser needs a key frame: the supervisor asks the host soon.
    void requestKeyFrame();
    void wakeSupervisor();
    // Waits up to the time for a wake; false once the session has ended.
    bool waitSupervisor(clock::duration limit);

    // The audio queue: full means the oldest goes.
    void offerAudio(queuedMedia media);
    std::optional<queuedMedia> takeAudio();

    // Each task ends the session when it returns for any reason.
    void start(void (*task)(stream_session &));
    void join();

  private:
    std::mutex control_write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wake_ = false;
    std::deque<queuedMedia> audio_;
    std::vector<std::thread> tasks_;
    std::uint64_t end_action_ = 0;
  };

  // The session's tasks, started in this order.
  void readBrowserControl(stream_session &s);
  void readBrowserDatagrams(stream_session &s);
  void readHostMedia(stream_session &s);
  void pumpAudio(stream_session &s);
  void superviseSession(stream_session &s);
  // Runs in the handler's own task until the session ends.
  void sendVideo(stream_session &s);

}  // namespace quillmere
