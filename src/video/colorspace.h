#pragma once
// The colour space of a stream: chosen once per encoder from the client's
// request and the display's HDR state. What it turns into lives with the
// platform's converters, which use it too.

#include "platform/colorspace.h"
#include "video/config.h"

namespace video {

  using platf::avcodec_colorspace_t;
  using platf::color_t;
  using platf::colorspace_e;
  using platf::stream_colorspace_t;

  using platf::avcodec_colorspace_of;
  using platf::color_vectors_by_id;
  using platf::color_vectors_for;
  using platf::is_hdr_colorspace;

  stream_colorspace_t choose_stream_colorspace(const config_t &config, bool display_hdr);

}  // namespace video
