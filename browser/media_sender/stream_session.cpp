#include "media_sender/stream_session.h"

#include "protocol/records.h"

namespace quillmere {

  stream_session::stream_session(tcp_connection &c, std::shared_ptr<wt_session> w, std::shared_ptr<wt_stream> control_stream,
                                 std::shared_ptr<wt_stream> recovery_stream, context_ptr session_ctx):
      channel(c),
      host(c),
      wt(std::move(w)),
      control(std::move(control_stream)),
      recovery(std::move(recovery_stream)),
      ctx(std::move(session_ctx)) {
    // The supervisor and the audio pump wait on this object; the end wakes them.
    end_action_ = ctx->on_done([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }

  stream_session::~stream_session() {
    join();
    ctx->withdraw(end_action_);
  }

  error stream_session::writeBrowserControl(std::string_view payload) {
    std::lock_guard lock(control_write_);
    control->set_write_deadline(clock::now() + std::chrono::seconds(1));
    return writeRecordLimit(*control, payload, control_limit);
  }

  void stream_session::wakeSupervisor() {
    std::lock_guard lock(mutex_);
    wake_ = true;
    changed_.notify_all();
  }

  void stream_session::requestKeyFrame() {
    keyNeeded = true;
    wakeSupervisor();
  }

  bool stream_session::waitSupervisor(clock::duration limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return wake_ || ctx->done(); });
    wake_ = false;
    return !ctx->done();
  }

  void stream_session::offerAudio(queuedMedia media) {
    std::lock_guard lock(mutex_);
    if (audio_.size() >= audio_capacity) {
      audio_.pop_front();
      ++droppedAudio;
    }
    audio_.push_back(std::move(media));
    changed_.notify_all();
  }

  std::optional<queuedMedia> stream_session::takeAudio() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !audio_.empty() || ctx->done(); });
    if (ctx->done()) {
      return std::nullopt;
    }
    auto media = std::move(audio_.front());
    audio_.pop_front();
    return media;
  }

  void stream_session::start(void (*task)(stream_session &)) {
    tasks_.emplace_back([this, task] {
      task(*this);
      ctx->cancel();
    });
  }

  void stream_session::join() {
    for (auto &task : tasks_) {
      if (task.joinable()) {
        task.join();
      }
    }
    tasks_.clear();
  }

}  // namespace quillmere
