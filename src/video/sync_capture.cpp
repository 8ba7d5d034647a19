/*
 * Serves several streams from one capture thread, which encodes each pushed image for one stream
 * after another. run_sync_video queues a context for its stream and blocks; the thread takes it,
 * opens a session and encodes until the stream shuts down. Destroying a context raises the
 * stream's shutdown and join events, which is what wakes the waiting caller. The contexts belong
 * to the thread and outlive a single run, so after a display switch the next run opens new
 * sessions for the same streams.
 */
#include "sync_capture.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/thread_priority.h"
#include "video/display_list.h"
#include "video/encode_session_open.h"
#include "video/encoder_probe.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace video {

  namespace {
    using namespace std::chrono_literals;

    // How often a waiting stream looks whether the thread has closed the queue.
    constexpr auto join_poll = 50ms;

    // These travel in the same int as the display's capture status. sync_capture_thread starts
    // another run only for result_reinit; any other value ends the thread.
    constexpr int result_reinit = 1;
    constexpr int result_failed = 4;

    // One run on one display. The entries, display names and index are references to the thread's
    // own variables and carry over to the next run, while display, image and sessions end with
    // this object.
    class sync_run_t {
    public:
      sync_run_t(std::vector<std::unique_ptr<sync_session_ctx_t>> &entries, sync_session_queue_t &queue,
                 encoder_t &encoder):
          entries_(entries), queue_(queue), encoder_(encoder),
          switch_display_(process_mail_hub->get_or_create_event<int>("switch_display")) {}

      int run(std::vector<std::string> &display_names, int &display_index) {
        // After a reinit the entries are still there and the run starts at once. Otherwise this
        // waits for a first stream, and getting none ends the run with 0.
        if (entries_.empty()) {
          auto entry = queue_.take();
          if (!entry) {
            return 0;
          }
          entries_.push_back(std::make_unique<sync_session_ctx_t>(std::move(*entry)));
        }

        auto kind = encoder_.platform_formats->dev_type;
        // Retries until a display opens, refreshing the list each time, and gives up once the
        // queue is closed. The first entry's config decides how the display is opened for all
        // streams.
        while (!display_) {
          if (!queue_.is_open()) {
            return result_failed;
          }
          refresh_displays(kind, display_names, display_index);
          if (switch_display_->peek()) {
            // This is where a switch request is consumed: push_image only peeks at it, so the
            // request that ended the last run is still here to select the new display.
            if (auto index = switch_display_->take(0ms)) {
              display_index = clamp_display_index(*index, display_names);
            }
          }
          reset_display(display_, kind, display_name_at(display_names, display_index), entries_.front()->config);
        }

        img_ = display_->allocate_image();
        // Gives the image defined content, because sessions convert it before anything has been
        // captured.
        if (!img_ || display_->dummy_img(img_.get()) != 0) {
          return result_failed;
        }
        for (auto &entry : entries_) {
          auto session = prepare_sync_session(*display_, encoder_, *img_, *entry);
          if (!session) {
            return result_failed;
          }
          sessions_.push_back(std::move(*session));
        }

        auto push = [this](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
          return push_image(std::move(img), frame_captured);
        };
        // The same image is handed out each time. That works because push_image finishes encoding
        // before it returns, and clearing the timestamp keeps an old one from being taken for the
        // next capture's.
        auto pull = [this](std::shared_ptr<platf::img_t> &img_out) {
          img_out = img_;
          img_out->frame_timestamp.reset();
          return true;
        };

        int status = 0;
        while (queue_.is_open()) {
          status = static_cast<int>(display_->capture_loop(push, pull, &display_cursor));
          // Statuses from 0 up to `failed` end the run; for others capture_loop is entered again
          // as long as the queue is open.
          if (status >= 0 && status <= static_cast<int>(platf::capture_status::failed)) {
            break;
          }
        }
        // A closed queue counts as a normal end unless push_image stored a result of its own.
        if (!queue_.is_open() && !stored_result_) {
          status = 0;
        }
        sessions_.clear();
        return stored_result_ ? *stored_result_ : status;
      }

    private:
      // Held by pointer so that contexts keep their address when the vector grows; sessions_
      // refers to them by raw pointer.
      std::vector<std::unique_ptr<sync_session_ctx_t>> &entries_;
      sync_session_queue_t &queue_;
      encoder_t &encoder_;
      safe::mail_event_t<int> switch_display_;
      std::shared_ptr<platf::display_t> display_;
      std::shared_ptr<platf::img_t> img_;
      // Declared after the display and image, so it is destroyed before them on early returns too.
      std::vector<sync_session_t> sessions_;
      std::optional<int> stored_result_;

      // Sessions go first because they point to the entry that is destroyed next.
      void remove(sync_session_ctx_t *entry) {
        std::erase_if(sessions_, [entry](const sync_session_t &pair) {
          return pair.first == entry;
        });
        // The entry's destruction raises its join event.
        std::erase_if(entries_, [entry](const std::unique_ptr<sync_session_ctx_t> &owned) {
          return owned.get() == entry;
        });
      }

      // Without a new capture the conversion is skipped and the session encodes the picture it
      // already has. A failure only raises the stream's shutdown event; push_image removes the
      // entry on its next pass.
      void encode_for(sync_session_t &pair, platf::img_t *img, bool frame_captured) {
        auto &entry = *pair.first;
        auto &session = *pair.second;
        if (entry.idr_events->peek()) {
          session.request_idr_frame();
          entry.idr_events->clear();
        }
        if (frame_captured && img) {
          if (session.transfer_image(*img) != 0) {
            BOOST_LOG(error_log) << "Could not convert image";
            entry.shutdown_event->set(true);
            return;
          }
        }
        frame_timestamp_t timestamp = img ? img->frame_timestamp : std::nullopt;
        if (encode_and_push(entry.frame_nr++, session, entry.packets, entry.channel_data, timestamp,
                            entry.config.browser_stream) != 0) {
          BOOST_LOG(error_log) << "Could not encode video packet";
          entry.shutdown_event->set(true);
          return;
        }
        // Ends the key-frame request after one frame; without this the following frames would be
        // requested as key frames too.
        session.request_normal_frame();
      }

      // Runs inside the capture loop, and returning false asks that loop to stop. Streams that
      // queued up since the last image join first, so they are encoded from this image on. If a
      // joining stream's session cannot be prepared, the whole run ends as failed.
      bool push_image(std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        auto *image = img ? img.get() : img_.get();
        while (queue_.has_items()) {
          auto entry = queue_.take();
          if (!entry) {
            break;
          }
          entries_.push_back(std::make_unique<sync_session_ctx_t>(std::move(*entry)));
          auto session = prepare_sync_session(*display_, encoder_, *image, *entries_.back());
          if (!session) {
            stored_result_ = result_failed;
            return false;
          }
          sessions_.push_back(std::move(*session));
        }

        for (std::size_t i = 0; i < sessions_.size();) {
          auto *entry = sessions_[i].first;
          if (entry->shutdown_event->peek()) {
            remove(entry);
            if (sessions_.empty()) {
              return false;
            }
            // The index stays put because the erase moved the next session into this slot:
            // removing index 1 of three puts the former index 2 there.
            continue;
          }
          encode_for(sessions_[i], image, frame_captured);
          ++i;
        }

        if (switch_display_->peek()) {
          stored_result_ = result_reinit;
          return false;
        }
        return true;
      }
    };
  }  // namespace

  // The new object has no join event yet, so the release() in the assignment does nothing.
  sync_session_ctx_t::sync_session_ctx_t(sync_session_ctx_t &&other) noexcept {
    *this = std::move(other);
  }

  sync_session_ctx_t &sync_session_ctx_t::operator=(sync_session_ctx_t &&other) noexcept {
    if (this != &other) {
      // The stream held so far must be released before its events are overwritten, or its caller
      // would not be woken. Moving empties the other join event, so the moved-from context signals
      // nothing when destroyed.
      release();
      join_event = std::move(other.join_event);
      shutdown_event = std::move(other.shutdown_event);
      packets = std::move(other.packets);
      idr_events = std::move(other.idr_events);
      hdr_events = std::move(other.hdr_events);
      touch_port_events = std::move(other.touch_port_events);
      config = other.config;
      frame_nr = other.frame_nr;
      channel_data = other.channel_data;
    }
    return *this;
  }

  sync_session_ctx_t::~sync_session_ctx_t() {
    release();
  }

  // Shutdown is raised before join, so a caller woken by the join event already finds the stream
  // shut down. Resetting join_event makes a second call do nothing.
  void sync_session_ctx_t::release() {
    if (!join_event) {
      return;
    }
    if (shutdown_event) {
      shutdown_event->set(true);
    }
    join_event->set(true);
    join_event.reset();
  }

  sync_capture_t &sync_capture() {
    static sync_capture_t capture {start_sync_capture, [](capture_thread_sync_ctx_t &) {}};
    return capture;
  }

  int start_sync_capture(capture_thread_sync_ctx_t &ctx) {
    // Has to exist before the thread starts, as the thread copies this pointer right after taking
    // its reference.
    ctx.encode_session_ctx_queue = std::make_shared<sync_session_queue_t>(30);
    std::thread {sync_capture_thread}.detach();
    return 0;
  }

  // The returned pair points to the entry, which must outlive it. The records are posted before
  // the session is created because the device is moved into it. Converting the first image gives
  // the session a picture to encode even if nothing new is captured.
  std::optional<sync_session_t> prepare_sync_session(platf::display_t &display, encoder_t &encoder, platf::img_t &img,
                                                     sync_session_ctx_t &entry) {
    auto device = make_encode_device(display, encoder, entry.config);
    if (!device) {
      return std::nullopt;
    }
    post_stream_records(entry.touch_port_events, entry.hdr_events, display, *device, entry.config);
    auto session = create_encode_session(display, encoder, entry.config, display.width, display.height, std::move(device));
    if (!session) {
      return std::nullopt;
    }
    if (session->transfer_image(img) != 0) {
      BOOST_LOG(error_log) << "Could not convert initial image";
      return std::nullopt;
    }
    return sync_session_t {&entry, std::move(session)};
  }

  int encode_run_sync(std::vector<std::unique_ptr<sync_session_ctx_t>> &synced_session_ctxs,
                      sync_session_queue_t &encode_session_ctx_queue, std::vector<std::string> &display_names,
                      int &display_index) {
    auto *encoder = chosen_encoder();
    if (!encoder) {
      return result_failed;
    }
    return sync_run_t {synced_session_ctxs, encode_session_ctx_queue, *encoder}.run(display_names, display_index);
  }

  // Names and index live outside the loop so that a reinit continues from the current selection.
  void sync_capture_thread() {
    auto handle = sync_capture().ref();
    auto queue = handle->encode_session_ctx_queue;
    platf::apply_thread_priority(2);

    std::vector<std::unique_ptr<sync_session_ctx_t>> entries;
    std::vector<std::string> display_names;
    int display_index = -1;
    while (encode_run_sync(entries, *queue, display_names, display_index) == result_reinit) {
    }

    // Closed before the entries go, so no stream can queue itself once nobody takes from the
    // queue; a refused context stays with its caller.
    queue->close();
    // Active entries release their streams as they go; streams still queued
    // see the closed queue.
    entries.clear();
    handle.reset();
  }

  void run_sync_video(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets,
                      safe::mail_event_t<bool> idr_event) {
    auto join_event = std::make_shared<safe::event_t<bool>>();
    auto handle = sync_capture().ref();
    auto queue = handle->encode_session_ctx_queue;

    // A stream without a queue of its own delivers to the process-wide one.
    if (!packets && process_mail_hub) {
      packets = process_mail_hub->get_or_create_queue<packet_t>("video_packets");
    }

    sync_session_ctx_t entry;
    entry.join_event = join_event;
    entry.shutdown_event = mail->get_or_create_event<bool>("shutdown");
    entry.packets = std::move(packets);
    entry.idr_events = std::move(idr_event);
    entry.hdr_events = mail->get_or_create_event<hdr_info_t>("hdr");
    entry.touch_port_events = mail->get_or_create_event<input::touch_port_t>("touch_port");
    entry.config = config;
    entry.channel_data = channel_data;

    // On a closed queue the entry stays here and releases the stream when it
    // goes out of scope just below.
    queue->push(std::move(entry));
    {
      // After a successful push the entry is already empty and this does nothing. After a refused
      // one, its destruction raises the join event, so the wait below ends at once.
      sync_session_ctx_t unsent = std::move(entry);
    }

    // The closed-queue check matters for a context still waiting in the queue when the thread
    // ends, whose join event may not be raised.
    while (!join_event->take(join_poll) && queue->is_open()) {
    }
    handle.reset();
    // Covers the exit through a closed queue, where the context may not have raised shutdown
    // itself.
    mail->get_or_create_event<bool>("shutdown")->set(true);
  }

}  // namespace video
