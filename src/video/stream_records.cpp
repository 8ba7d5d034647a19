/*
 * Builds the touch port and HDR record of a stream from its display, encode device and config, and
 * raises them as events. Posting again replaces nothing in the display or device; it reports their
 * current state, so it belongs after the device is made.
 */
#include "stream_records.h"

#include "foundation/logging.h"
#include "video/colorspace.h"

#include <algorithm>

namespace video {

  input::touch_port_t make_touch_port(const platf::display_t &display, const config_t &config) {
    input::touch_port_t port;
    port.offset_x = display.offset_x;
    port.offset_y = display.offset_y;
    port.width = config.width;
    port.height = config.height;
    port.env_width = display.env_width;
    port.env_height = display.env_height;

    // Same fit as the picture's letterbox: a 3840x2160 display in a 1920x1200 stream gives scale
    // 0.5, client_offset_y (1200 - 1080) * 0.5 = 60 and scalar_inv 2. The display's sizes must not
    // be zero.
    float scale = std::min(static_cast<float>(config.width) / static_cast<float>(display.width),
                           static_cast<float>(config.height) / static_cast<float>(display.height));
    port.client_offset_x = (static_cast<float>(config.width) - scale * static_cast<float>(display.width)) * 0.5f;
    port.client_offset_y = (static_cast<float>(config.height) - scale * static_cast<float>(display.height)) * 0.5f;
    port.scalar_inv = 1.0f / scale;
    return port;
  }

  hdr_info_t make_hdr_info(platf::display_t &display, const platf::encode_device_t &device, const config_t &config) {
    auto info = std::make_unique<hdr_info_raw_t>();
    stream_colorspace_t colorspace;
    // An avcodec device carries the colour space it was given; for others it is derived again from
    // the config and the display's HDR state.
    if (auto *avcodec_device = dynamic_cast<const platf::avcodec_encode_device_t *>(&device)) {
      colorspace = avcodec_device->colorspace;
    }
    else {
      colorspace = choose_stream_colorspace(config, display.hdr_active());
    }
    info->hdr_colorspace = colorspace.colorspace == colorspace_e::bt2020;
    if (info->hdr_colorspace) {
      if (display.read_hdr_metadata(info->metadata)) {
        info->enabled = true;
      }
      else {
        // Clears anything a failed read left behind; hdr_colorspace stays true while enabled stays
        // false.
        info->metadata = {};
        BOOST_LOG(error_log) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
      }
    }
    return info;
  }

  void post_stream_records(const safe::mail_event_t<input::touch_port_t> &touch_port_event,
                           const safe::mail_event_t<hdr_info_t> &hdr_event, platf::display_t &display,
                           const platf::encode_device_t &device, const config_t &config) {
    touch_port_event->set(make_touch_port(display, config));
    hdr_event->set(make_hdr_info(display, device, config));
  }

}  // namespace video
