#pragma once
// A running encoder with its encode device: what an encode loop feeds.

#include "platform/avcodec_handles.h"
#include "platform/encode_device.h"
#include "video/packet.h"

#include <cstdint>
#include <memory>

namespace video {

  class encode_session_t {
  public:
    encode_session_t() = default;
    encode_session_t(const encode_session_t &) = delete;
    encode_session_t &operator=(const encode_session_t &) = delete;
    virtual ~encode_session_t() = default;

    // 0 when the image is now the encoder's input.
    virtual int transfer_image(platf::img_t &img) = 0;
    // The next frame sent is a key frame.
    virtual void request_idr_frame() = 0;
    // Undoes request_idr_frame for the following frames.
    virtual void request_normal_frame() = 0;
    // True when the encoder no longer references frames first..last.
    virtual bool invalidate_ref_frame_range(std::int64_t first_frame, std::int64_t last_frame) = 0;

    // The stages so far of the frame the next encode sends; its packets
    // carry them on.
    frame_stages_t stages;
  };

  // Which parameter sets the first packet of a session has rewritten.
  enum class rewrite_mode_e {
    none = 0,
    h264_sps = 1,
    hevc_vps_sps = 2,
  };

  class avcodec_encode_session_t: public encode_session_t {
  public:
    avcodec_encode_session_t(platf::av_codec_context_owner ctx, std::unique_ptr<platf::avcodec_encode_device_t> device,
                             rewrite_mode_e rewrite_mode);
    ~avcodec_encode_session_t() override;

    int transfer_image(platf::img_t &img) override;
    void request_idr_frame() override;
    void request_normal_frame() override;
    bool invalidate_ref_frame_range(std::int64_t first_frame, std::int64_t last_frame) override;

    // Publishes a new list with the replacement appended.
    void add_replacement(replacement_t replacement);

    std::unique_ptr<platf::avcodec_encode_device_t> device;
    platf::av_codec_context_owner avcodec_ctx;
    shared_replacements_t replacements = std::make_shared<const replacement_list_t>();
    rewrite_mode_e rewrite_mode;
  };

}  // namespace video
