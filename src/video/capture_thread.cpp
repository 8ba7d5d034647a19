/*
 * Runs the thread that captures one display and hands each image to every registered stream.
 * Streams arrive through a queue: the first one shapes the initial display request, and later ones
 * are picked up in the push callback, between images. The back-end's capture loop works through
 * two callbacks, one lending an image to fill and one distributing the result, and both return
 * false when capture should stop. A loop that stops for a re-initialisation leads to a new display
 * and another round; other endings close the queue and the served slots.
 */
#include "capture_thread.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/thread_priority.h"
#include "video/display_list.h"
#include "video/encoder_probe.h"
#include "video/image_pool.h"
#include "video/stream_records.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace video {

  namespace {
    using namespace std::chrono_literals;

    // The weak display handle and the re-init event are held by reference, so the context that
    // owns them must outlive run().
    class capture_thread_t {
    public:
      capture_thread_t(capture_ctx_queue_t queue, display_weak_t &display_wp, safe::event_t<bool> &reinit_event,
                       const encoder_t &encoder):
          queue_(std::move(queue)),
          display_wp_(display_wp),
          reinit_event_(reinit_event),
          kind_(encoder.platform_formats->dev_type),
          switch_display_(process_mail_hub->get_or_create_event<int>("switch_display")) {}

      void run() {
        serve();
        // Each return from serve() leads here, so streams are told to end even when no display
        // could be made.
        end();
      }

    private:
      capture_ctx_queue_t queue_;
      display_weak_t &display_wp_;
      safe::event_t<bool> &reinit_event_;
      platf::memory_kind kind_;
      safe::mail_event_t<int> switch_display_;

      std::vector<capture_ctx_t> served_;
      std::vector<std::string> display_names_;
      int display_index_ = -1;
      std::shared_ptr<platf::display_t> display_;
      image_pool_t pool_;
      // Set when push_image stops the loop for a display switch, so that serve() can tell this
      // from a loop that ended by itself.
      bool artificial_reinit_ = false;
      // The display is made for the first served stream; once every stream has
      // left, a re-created display keeps the request it was made for last.
      config_t display_config_;

      void serve() {
        auto first = queue_->take();
        if (!first) {
          return;
        }
        served_.push_back(std::move(*first));
        display_config_ = served_.front().config;

        refresh_displays(kind_, display_names_, display_index_);
        display_ = platf::select_display_backend(kind_, display_name_at(display_names_, display_index_), display_config_);
        if (!display_) {
          return;
        }
        // Only a weak handle is published, so the use count of display_ shows how many others hold
        // the display; reinitialise() relies on that.
        display_wp_.store(display_);
        platf::apply_thread_priority(3);

        auto push = [this](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
          return push_image(std::move(img), frame_captured);
        };
        auto pull = [this](std::shared_ptr<platf::img_t> &img_out) {
          return pull_image(img_out);
        };

        while (queue_->is_open()) {
          auto status = display_->capture_loop(push, pull, &display_cursor);
          // With the flag set, a status other than failed leads to a new display, even if the
          // back-end did not ask for one.
          if (artificial_reinit_) {
            if (status == platf::capture_status::failed) {
              return;
            }
            artificial_reinit_ = false;
          }
          else if (status != platf::capture_status::reinit_required) {
            auto value = static_cast<int>(status);
            if (value < 0 || value > static_cast<int>(platf::capture_status::failed)) {
              BOOST_LOG(error_log) << "Unrecognized capture status " << logging::wrap_in_brackets(std::to_string(value));
            }
            return;
          }
          if (!reinitialise()) {
            return;
          }
        }
      }

      // Encode loops return at their next check; the display is re-made once
      // none of them holds it any more.
      bool reinitialise() {
        // Raised before the wait, because encode_run leaves its loop on this event and gives up
        // its shared display.
        reinit_event_.set(true);
        pool_.clear();

        // A count of 1 is display_ itself. Closing the queue also ends the wait, so a shutdown is
        // not held up by a stream that keeps the display.
        while (display_.use_count() > 1 && queue_->is_open()) {
          for (auto &ctx : served_) {
            if (ctx.images->is_open()) {
              ctx.images->clear();
            }
          }
          drop_closed_streams();
          std::this_thread::sleep_for(20ms);
        }

        // Repeats until there is a display or the queue closes. A failed round spends at least 400
        // ms in reset_display, so the loop does not spin.
        do {
          if (!queue_->is_open()) {
            return false;
          }
          display_.reset();
          refresh_displays(kind_, display_names_, display_index_);
          // Applied after the refresh, since the request is an index into the new list: with two
          // names, a request of 5 becomes 1.
          if (switch_display_->peek()) {
            if (auto index = switch_display_->take(0ms)) {
              display_index_ = clamp_display_index(*index, display_names_);
            }
          }
          if (!served_.empty()) {
            display_config_ = served_.front().config;
          }
          reset_display(display_, kind_, display_name_at(display_names_, display_index_), display_config_);
        } while (!display_);

        // Stored before the event is lowered, so a stream that sees the event down finds the new
        // display.
        display_wp_.store(display_);
        reinit_event_.clear();
        return queue_->is_open();
      }

      void drop_closed_streams() {
        std::erase_if(served_, [](const capture_ctx_t &ctx) {
          return !ctx.images->is_open();
        });
      }

      // The stream list and the stop conditions are checked even when no frame was captured. All
      // slots share the same image; its pixels are not copied here.
      bool push_image(std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        drop_closed_streams();
        if (frame_captured) {
          for (auto &ctx : served_) {
            ctx.images->set(img);
          }
        }
        img.reset();

        // A stream added here missed the image just distributed and gets its first one from a
        // later call.
        while (queue_->has_items()) {
          if (auto ctx = queue_->take()) {
            served_.push_back(std::move(*ctx));
          }
        }
        if (!queue_->is_open()) {
          return false;
        }

        if (switch_display_->peek()) {
          // The value stays for the re-initialisation to take.
          artificial_reinit_ = true;
          return false;
        }
        return true;
      }

      // Tries the pool again every 1 ms until it has an image to give. It fails only once the
      // queue is closed, and img_out is then empty.
      bool pull_image(std::shared_ptr<platf::img_t> &img_out) {
        img_out.reset();
        if (!queue_->is_open()) {
          return false;
        }
        auto allocate = [this] {
          return display_->allocate_image();
        };
        std::shared_ptr<platf::img_t> img;
        while (!(img = pool_.hand_out(allocate))) {
          std::this_thread::sleep_for(1ms);
          if (!queue_->is_open()) {
            return false;
          }
        }
        pool_.trim(image_pool_t::clock::now());
        // A pooled image may still carry the times of an earlier capture, which must not pass for
        // those of the next one.
        img->frame_timestamp.reset();
        img->capture_times = {};
        img_out = std::move(img);
        return true;
      }

      // Streams still waiting in the queue see it closed and end by themselves.
      void end() {
        queue_->close();
        for (auto &ctx : served_) {
          // encode_run checks its slot on every round, so closing it ends that stream's loop.
          ctx.images->close();
        }
        served_.clear();
        pool_.clear();
        display_wp_.store({});
        display_.reset();
      }
    };
  }  // namespace

  async_capture_t &async_capture() {
    static async_capture_t capture {start_async_capture, stop_async_capture};
    return capture;
  }

  int start_async_capture(capture_thread_async_ctx_t &ctx) {
    ctx.encoder_p = chosen_encoder();
    if (!ctx.encoder_p) {
      return -1;
    }
    ctx.capture_ctx_queue = std::make_shared<safe::queue_t<capture_ctx_t>>(30);
    // std::thread copies its arguments, hence the reference wrappers: the context has to stay in
    // place until stop_async_capture has joined the thread.
    ctx.capture_thread = std::thread {captureThread, ctx.capture_ctx_queue, std::ref(ctx.display_wp),
                                      std::ref(ctx.reinit_event), std::cref(*ctx.encoder_p)};
    return 0;
  }

  void stop_async_capture(capture_thread_async_ctx_t &ctx) {
    // Closed before the join, because the capture loop's callbacks and the waits end on a closed
    // queue.
    ctx.capture_ctx_queue->close();
    if (ctx.capture_thread.joinable()) {
      ctx.capture_thread.join();
    }
  }

  void captureThread(capture_ctx_queue_t capture_ctx_queue, display_weak_t &display_wp,
                     safe::event_t<bool> &reinit_event, const encoder_t &encoder) {
    capture_thread_t {std::move(capture_ctx_queue), display_wp, reinit_event, encoder}.run();
  }

}  // namespace video
