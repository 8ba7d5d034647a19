#pragma once
// What the video side hands to the rest of a stream at each encoder
// (re)start: the touch port for input mapping and the HDR record for the
// control stream.

#include "foundation/mail.h"
#include "input/touch_port.h"
#include "platform/common.h"
#include "platform/encode_device.h"
#include "video/config.h"
#include "video/display_cursor.h"

#include <atomic>
#include <memory>

namespace video {

  struct hdr_info_raw_t {
    bool enabled = false;  // BT.2020 PQ stream and the display's metadata could be read
    platf::hdr_metadata metadata {};  // valid only when enabled
    bool hdr_colorspace = false;  // the encode device's colour space is BT.2020 PQ
  };
  using hdr_info_t = std::unique_ptr<hdr_info_raw_t>;

  input::touch_port_t make_touch_port(const platf::display_t &display, const config_t &config);

  hdr_info_t make_hdr_info(platf::display_t &display, const platf::encode_device_t &device, const config_t &config);

  // Raises "touch_port" and "hdr" of the stream for a new encode device.
  void post_stream_records(const safe::mail_event_t<input::touch_port_t> &touch_port_event,
                           const safe::mail_event_t<hdr_info_t> &hdr_event, platf::display_t &display,
                           const platf::encode_device_t &device, const config_t &config);

}  // namespace video
