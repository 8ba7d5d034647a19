// Bytes cut into what a browser stream session receives: host records
// through the media-record check, control parsing and the video queue; audio
// through the fragmenter into a receiver that loses fragments as the input
// says (never more than three a group, so every record must come back
// byte-exact); browser datagrams through their acceptance rule; browser
// control records into the bitrate controller.
#include "media_sender/session_messages.h"
#include "media_sender/video_queue.h"
#include "media_sender/video_rate.h"
#include "protocol/media_records.h"
#include "support/fragment_receiver.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

  using namespace quillmere;

  // Audio payloads are small in practice; a bound keeps runs fast.
  constexpr std::size_t largest_audio = 20 * fragment_body_size;

  void audio_with_losses(std::string_view payload, std::uint32_t id, std::uint32_t loss_bits) {
    if (payload.empty() || payload.size() > largest_audio) {
      return;
    }
    auto record = make_media_record(media_audio, 1, id, id, payload);
    std::vector<std::string> sent;
    if (fragments(record, [&](std::string_view d) {
          sent.emplace_back(d);
          return error();
        })) {
      std::abort();
    }
    fixtures::fragment_receiver receiver;
    // Each group's 11 datagrams (fewer data in a short group, always 3 parity)
    // lose those whose bit is set, at most three.
    std::size_t at = 0;
    while (at < sent.size()) {
      std::size_t group = 0;
      while (at + group < sent.size() && (wire::byte_at(sent[at + group], 4) & parity_flag) == 0) {
        ++group;
      }
      group += parity_fragments;
      int lost = 0;
      for (std::size_t i = 0; i < group; ++i) {
        bool lose = lost < 3 && ((loss_bits >> (i % 32)) & 1);
        lost += lose;
        if (!lose && !receiver.accept(sent[at + i])) {
          std::abort();
        }
      }
      loss_bits = loss_bits >> 11 | loss_bits << 21;
      at += group;
    }
    if (receiver.complete().size() != 1 || receiver.complete()[0].payload != payload) {
      std::abort();
    }
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  videoQueue queue;
  videoRate rate;
  auto now = std::chrono::steady_clock::now();
  rate.configure(20000, 60, true, now, 1920, 1080);
  std::uint32_t audio_id = 1;
  while (input.size() >= 3) {
    auto selector = wire::byte_at(input, 0);
    std::size_t length = wire::get16(input, 1);
    input.remove_prefix(3);
    length = std::min(length, input.size());
    auto piece = input.substr(0, length);
    input.remove_prefix(length);
    now += std::chrono::milliseconds(selector);
    switch (selector % 4) {
      case 0: {  // a host record
        auto header = read_media_header(piece);
        if (!header) {
          break;
        }
        if (header->kind == media_control) {
          if (auto fields = read_host_control(piece.substr(media_header_size))) {
            if (fields->type == "ready") {
              rate.configure(fields->bitrate, fields->fps, fields->adaptive, now, fields->width, fields->height);
            }
            else if (fields->type == "rate") {
              rate.applied(fields->bitrate, now, fields->width, fields->height);
            }
          }
        }
        else if (header->kind == media_video) {
          queue.push(std::string(piece), now);
          if (queue.snapshot().length > videoQueue::max_records) {
            std::abort();
          }
        }
        else if (header->payload_length > 0) {
          auto failure = fragments(piece, [](std::string_view d) {
            if (d.size() > fragment_header_size + fragment_body_size) {
              std::abort();
            }
            return error();
          });
          if (failure) {
            std::abort();
          }
        }
        break;
      }
      case 1: {  // audio payload and a loss pattern
        if (piece.size() < 4) {
          break;
        }
        audio_with_losses(piece.substr(4), audio_id++, wire::get32(piece, 0));
        break;
      }
      case 2:  // a browser datagram
        is_motion_datagram(piece);
        break;
      default: {  // a browser control record
        auto op = record_op(piece);
        if (op && *op == "feedback") {
          (void) rate.observe(piece, now);
        }
        auto target = rate.sample(now, length, length, selector & 1);
        if (target != 0 && (target < 1000 || target > 20000)) {
          std::abort();
        }
        break;
      }
    }
  }
  return 0;
}
