/*
 * Turns a stream's request and the display's HDR state into a colour space, a range and a bit
 * depth. HDR needs both sides; otherwise the request's csc mode decides, and unknown values fall
 * back with a logged error.
 */
#include "colorspace.h"

#include "foundation/logging.h"

namespace video {

  stream_colorspace_t choose_stream_colorspace(const config_t &config, bool display_hdr) {
    stream_colorspace_t colorspace;
    // Bit 0 holds the range and the bits above it the colour space: mode 3 gives full range and,
    // as 3 >> 1 is 1, Rec. 709.
    colorspace.full_range = (config.encoder_csc_mode & 0x1) != 0;

    if (config.dynamic_range > 0 && display_hdr) {
      colorspace.colorspace = colorspace_e::bt2020;
    }
    else {
      switch (config.encoder_csc_mode >> 1) {
        case 0:
          colorspace.colorspace = colorspace_e::rec601;
          break;
        case 1:
          colorspace.colorspace = colorspace_e::rec709;
          break;
        case 2:
          colorspace.colorspace = colorspace_e::bt2020sdr;
          break;
        default:
          BOOST_LOG(error_log) << "Unknown video colorspace in csc, falling back to Rec. 709";
          colorspace.colorspace = colorspace_e::rec709;
          break;
      }
      // Without a dynamic range the stream is 8-bit, so the 10-bit BT.2020 SDR choice cannot
      // stand.
      if (config.dynamic_range == 0) {
        if (colorspace.colorspace == colorspace_e::bt2020sdr) {
          BOOST_LOG(error_log) << "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709";
          colorspace.colorspace = colorspace_e::rec709;
        }
        colorspace.bit_depth = 8;
        return colorspace;
      }
    }

    if (config.dynamic_range != 1) {
      BOOST_LOG(error_log) << "Unknown dynamicRange value, falling back to 10-bit color depth";
    }
    colorspace.bit_depth = 10;
    return colorspace;
  }

}  // namespace video
