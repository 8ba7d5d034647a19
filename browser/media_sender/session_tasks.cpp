// The tasks of one browser stream: the browser's control records and
// datagrams, the host's media records, the audio pump, the supervisor and
// the video sender.
#include "common/json_text.h"
#include "common/logger.h"
#include "media_sender/session_messages.h"
#include "media_sender/stream_session.h"
#include "protocol/media_records.h"
#include "protocol/records.h"

namespace quillmere {

  namespace {
    using clock = stream_session::clock;
    using namespace std::chrono_literals;

    constexpr std::size_t host_record_limit = media_record_limit;
    constexpr std::string_view keyframe_request = R"({"op":"keyframe"})";

    std::string transport_statistics(stream_session &s, const videoQueue::counts &queue) {
      auto rate = s.rate.snapshot();
      nlohmann::ordered_json stats;
      stats["type"] = "transport";
      stats["bitrate"] = rate.current;
      stats["requestedBitrate"] = rate.maximum;
      stats["adaptiveBitrate"] = rate.enabled;
      stats["encodedBitrate"] = s.rate.encodedRate();
      stats["videoDropped"] = queue.dropped;
      stats["videoResets"] = queue.resets;
      stats["pendingVideo"] = queue.length;
      stats["audioDropped"] = s.droppedAudio.load();
      return compact(stats);
    }

    // The browser learns why its record ends the session, as it learns of a
    // host's error: the session ends 2 s later, so that the record arrives
    // before the connection closes. The host never sees the record.
    void refuse_control(stream_session &s, const std::optional<std::string> &op) {
      nlohmann::ordered_json refusal;
      refusal["type"] = "error";
      refusal["error"] = refused_control_text(op);
      if (!s.writeBrowserControl(compact(refusal))) {
        s.ctx->wait_for(2s);
      }
    }
  }  // namespace

  void readBrowserControl(stream_session &s) {
    while (true) {
      auto record = readRecord(*s.control, stream_session::control_limit);
      if (!record) {
        return;
      }
      auto op = record_op(*record);
      if (!op) {
        refuse_control(s, op);
        return;
      }
      if (*op == "ping" || *op == "stop" || *op == "reset" || *op == "buttons") {
        if (s.host.send(*record)) {
          return;
        }
      }
      else if (*op == "keyframe") {
        if (!s.keyInFlight && !s.video.hasKey()) {
          s.video.recover();
        }
        s.requestKeyFrame();
      }
      else if (*op == "feedback") {
        if (s.rate.observe(*record, clock::now())) {
          return;
        }
      }
      else {
        refuse_control(s, op);
        return;
      }
    }
  }

  void readBrowserDatagrams(stream_session &s) {
    while (true) {
      auto datagram = s.wt->receive_datagram();
      if (!datagram || !is_motion_datagram(*datagram) || s.host.send(*datagram)) {
        return;
      }
    }
  }

  void readHostMedia(stream_session &s) {
    while (true) {
      s.channel.set_read_deadline(clock::now() + 30s);
      auto record = readRecord(s.channel, host_record_limit);
      if (!record) {
        return;
      }
      auto header = read_media_header(*record);
      if (!header) {
        return;
      }
      auto now = clock::now();
      if (header->kind == media_control) {
        std::string_view payload = std::string_view(*record).substr(media_header_size);
        auto fields = read_host_control(payload);
        if (!fields) {
          return;
        }
        if (fields->type == "ready") {
          s.rate.configure(fields->bitrate, fields->fps, fields->adaptive, now, fields->width, fields->height);
        }
        else if (fields->type == "rate") {
          s.rate.applied(fields->bitrate, now, fields->width, fields->height);
        }
        if (s.writeBrowserControl(payload)) {
          return;
        }
        if (fields->type == "error") {
          s.ctx->wait_for(2s);
          return;
        }
      }
      else if (header->kind == media_video) {
        s.encodedBytes += header->payload_length;
        if (s.video.push(std::move(*record), now)) {
          s.requestKeyFrame();
        }
      }
      else {
        s.offerAudio(queuedMedia {std::move(*record), now});
        if (s.ctx->done()) {
          return;
        }
      }
    }
  }

  void pumpAudio(stream_session &s) {
    auto send = [&s](std::string_view datagram) {
      if (auto failure = s.wt->send_datagram(datagram)) {
        return failure;
      }
      s.sentBytes += datagram.size();
      return error();
    };
    while (auto media = s.takeAudio()) {
      auto now = clock::now();
      if (now - media->at > 40ms) {
        ++s.droppedAudio;
        continue;
      }
      s.audioSendStart.store(std::make_shared<const clock::time_point>(now));
      auto failure = fragments(media->data, send);
      s.audioSendStart.store(nullptr);
      if (failure) {
        return;
      }
    }
  }

  void superviseSession(stream_session &s) {
    auto last_key_request = clock::now() - 1s;
    auto last_sample = clock::now();
    while (s.waitSupervisor(50ms)) {
      auto now = clock::now();
      if (auto started = s.videoWriteStart.load(); started && now - *started > 9s) {
        return;
      }
      if (auto started = s.audioSendStart.load(); started && now - *started > 2s) {
        return;
      }
      if (s.keyNeeded && !s.keyInFlight && !s.video.hasKey() && now - last_key_request >= 250ms) {
        if (s.host.send(keyframe_request)) {
          return;
        }
        last_key_request = now;
      }
      if (now - last_sample >= 1s) {
        auto queue = s.video.snapshot();
        auto target = s.rate.sample(now, s.sentBytes, s.completedVideo, queue.resets, s.encodedBytes.load());
        if (target != 0 && s.host.send(videoRate::request(target))) {
          return;
        }
        if (s.writeBrowserControl(transport_statistics(s, queue))) {
          return;
        }
        last_sample = now;
      }
    }
  }

  void sendVideo(stream_session &s) {
    while (auto media = s.video.pop(s.ctx)) {
      auto now = clock::now();
      bool key = media->key();
      if (now - media->at > (key ? 8s : 4s)) {
        if (s.video.failed(media->id())) {
          s.requestKeyFrame();
        }
        continue;
      }
      s.recovery->set_write_deadline(now + (key ? 8s : 2s));
      s.keyInFlight = key;
      s.videoWriteStart.store(std::make_shared<const clock::time_point>(now));
      auto failure = writeMediaRecord(*s.recovery, media->data);
      s.videoWriteStart.store(nullptr);
      s.keyInFlight = false;
      if (failure) {
        log_line("Browser video send failed (key=" + std::string(key ? "true" : "false") + ", id=" + std::to_string(media->id()) +
                 "): " + failure.text());
        return;
      }
      ++s.completedVideo;
      s.sentBytes += media->data.size() + 4;
      if (key) {
        s.keyNeeded = false;
      }
    }
  }

}  // namespace quillmere
