#pragma once
// Rewrites the parameter sets of an encoded H.264 or HEVC access unit so that
// clients find the colour description, stream-structure hints and (for HEVC)
// the conformance window they need. Results are byte-stream units (four-byte
// start code, escaped unit); the caller replaces every occurrence of the
// original unit in later key frames with the new one.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bitstream {

  enum class codec_t {
    h264,
    hevc,
  };

  // What the encoder was opened with; the code points are those of ITU-T H.273.
  struct stream_description_t {
    int color_primaries = 2;
    int color_trc = 2;
    int colorspace = 2;
    bool full_range = false;
    int refs = 0;  // reference frames the client asked for; 0 leaves the encoder's choice
    int width = 0;  // requested picture size
    int height = 0;
  };

  struct unit_pair_t {
    std::vector<std::uint8_t> new_unit;
    std::vector<std::uint8_t> original;
    bool empty() const { return new_unit.empty() || original.empty(); }
  };

  struct hevc_units_t {
    unit_pair_t vps;
    unit_pair_t sps;
    bool empty() const { return vps.empty() || sps.empty(); }
  };

  struct window_offsets_t {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    std::uint16_t top = 0;
    std::uint16_t bottom = 0;
    bool operator==(const window_offsets_t &) const = default;
  };

  // True when the active SPS of the access unit carries VUI parameters.
  bool sps_has_vui(std::span<const std::uint8_t> access_unit, codec_t codec);

  // Both units empty on failure.
  unit_pair_t h264_vui_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit);
  hevc_units_t hevc_vui_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit);

  // Only the conformance window; empty when nothing needs to change or on failure.
  std::optional<unit_pair_t> hevc_crop_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit);

  // Offsets (in the window's units) that crop a coded picture to the display
  // size; empty when no such window exists.
  std::optional<window_offsets_t> conformance_window_offsets(int coded_width, int coded_height, int display_width,
                                                             int display_height, std::uint32_t chroma_format_idc,
                                                             bool separate_colour_plane_flag);

}  // namespace bitstream
