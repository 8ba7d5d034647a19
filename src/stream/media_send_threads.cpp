// The video and audio send threads of the shared transport: they take the
// encoded packets of every session off the process queues, in order, and
// send each to its own session's client.
#include "stream/broadcast_context.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/thread_priority.h"
#include "stream/audio_sender.h"
#include "stream/session_transport.h"
#include "stream/video_sender.h"

#include <thread>

namespace stream {

  namespace {

    using namespace std::chrono_literals;

    constexpr auto failure_pause = 100ms;

    void drop_orphan(const char *kind) {
      BOOST_LOG(debug_log) << "Dropping " << kind << " packet of a session that has ended";
    }

    video_session_view video_view_of(session_t &session) {
      video_session_view view;
      view.packet_size = session.config.packetsize;
      view.min_parity_shards = session.config.min_required_fec_packets;
      view.cipher = session.video_cipher ? &*session.video_cipher : nullptr;
      view.state = &session.video;
      view.peer = session.video_peer;
      view.source = session.local_address();
      return view;
    }

    audio_session_view audio_view_of(session_t &session) {
      audio_session_view view;
      const bool encrypted = (session.config.encryption_flags_enabled & encryption::audio) != 0;
      view.cipher = encrypted ? &*session.audio_cipher : nullptr;
      view.key_id = session.audio_key_id;
      view.packet_duration = session.config.audio.packet_duration;
      view.state = &session.audio;
      view.peer = session.audio_peer;
      view.source = session.local_address();
      return view;
    }

    // The loop both send threads share: each packet goes to the session its
    // tag names while that session lives (the registry's hold keeps it alive
    // through the send); "broadcast_shutdown" ends the loop and is raised when
    // it ends for any reason.
    template <class Queue, class TagOf, class Send>
    void serve_packets(const Queue &packets, const char *kind, const char *name, TagOf tag_of, Send send) {
      auto broadcast_shutdown = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");
      while (auto packet = packets->take()) {
        if (broadcast_shutdown->is_set()) {
          break;
        }
        bool failed = false;
        {
          auto owner = packet_owner_registry().take(tag_of(packet));
          if (!owner) {
            drop_orphan(kind);
            continue;
          }
          try {
            send(packet, *owner);
          } catch (const std::exception &e) {
            BOOST_LOG(error_log) << "Broadcast " << name << " failed " << e.what();
            failed = true;
          }
        }
        if (failed) {
          std::this_thread::sleep_for(failure_pause);
        }
      }
      broadcast_shutdown->set(true);
    }

  }  // namespace

  void video_send_thread(int socket) {
    auto packets = video_packets(process_mail_hub);
    platf::apply_thread_priority(2);
    video_sender sender {socket, [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); }};
    serve_packets(
      packets, "a video", "video", [](const auto &packet) { return packet->channel_data; },
      [&sender](const auto &packet, session_t &owner) {
        auto view = video_view_of(owner);
        sender.send_frame(*packet, view);
      });
  }

  void audio_send_thread(int socket) {
    auto packets = audio_packets(process_mail_hub);
    platf::apply_thread_priority(2);
    audio_sender sender {socket};
    serve_packets(
      packets, "an audio", "audio", [](const auto &packet) { return packet->first; },
      [&sender](const auto &packet, session_t &owner) {
        auto view = audio_view_of(owner);
        sender.send_packet(view, packet->second.span());
      });
  }

}  // namespace stream
