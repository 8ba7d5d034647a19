#pragma once
// The encode session of an NVENC encode device and its encode step. No
// display of this platform makes such devices, so these sessions are never
// built here.

#include "platform/encode_device.h"
#include "video/encode_loop.h"
#include "video/encode_session.h"

#include <memory>

namespace video {

  class nvenc_encode_session_t: public encode_session_t {
  public:
    explicit nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> device);

    int transfer_image(platf::img_t &img) override;
    void request_idr_frame() override;
    void request_normal_frame() override;
    bool invalidate_ref_frame_range(std::int64_t first_frame, std::int64_t last_frame) override;

    std::unique_ptr<platf::nvenc_encode_device_t> device;
    bool force_idr = false;
  };

  int encode_nvenc(std::int64_t frame_nr, nvenc_encode_session_t &session, const packet_queue_t &packets, void *channel_data);

}  // namespace video
