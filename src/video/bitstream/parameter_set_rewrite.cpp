/*
 * Finds the parameter sets that the first slice of an access unit refers to, changes copies of the
 * parsed records and serialises them again as byte-stream units. read_sets does the search for
 * both codecs, with h264_syntax or hevc_syntax supplying the parsing calls. The rewriting
 * functions return the new unit beside the original bytes, so the caller can match and replace it.
 * For HEVC, the conformance window is recomputed from the coded size when the displayed size
 * differs from the requested one. Failures produce empty results, and parse failures are also
 * logged.
 */
#include "parameter_set_rewrite.h"

#include "foundation/logging.h"
#include "h264_sps.h"
#include "hevc_parameter_sets.h"
#include "nal_units.h"

#include <map>

namespace bitstream {

  namespace {
    // The text of the error a decoder reports for a stream it cannot parse.
    constexpr const char *invalid_data_text = "Invalid data found when processing input";

    // A parsed record together with the escaped bytes it came from. The span points into the
    // caller's access unit, so it must not outlive that buffer.
    template <class Record>
    struct located {
      Record record;
      std::span<const std::uint8_t> unit;
    };

    // The parameter sets of one access unit and the SPS its first slice uses.
    template <class Sps, class Vps>
    struct active_sets {
      // False only when a unit failed to parse. A stream that parses but has no slice, or whose
      // slice names an absent PPS or SPS, stays readable with sps empty, and callers do not log
      // that case.
      bool readable = true;
      std::optional<located<Sps>> sps;
      std::optional<located<Vps>> vps;
    };

    void log_read_failure() {
      BOOST_LOG(error_log) << "Couldn't read packet: " << invalid_data_text;
    }

    // Codec-neutral classes of NAL unit, so that read_sets can switch on one set of values for
    // both codecs.
    enum class unit_kind {
      other,
      vps,
      sps,
      pps,
      slice,
    };

    // What finding the active parameter sets needs to know of a codec's syntax.
    struct h264_syntax {
      struct vps_t {
        std::uint32_t vps_id = 0;
      };
      using sps_t = h264::sps_t;

      // The type is the low five bits of the first byte: 0x67 gives 7, an SPS. An empty unit has
      // type -1 and falls to other.
      static unit_kind kind_of(std::span<const std::uint8_t> unit) {
        switch (h264_nal_type(unit)) {
          case h264_nal::sps:
            return unit_kind::sps;
          case h264_nal::pps:
            return unit_kind::pps;
          case h264_nal::slice:
          case h264_nal::idr_slice:
            return unit_kind::slice;
          default:
            return unit_kind::other;
        }
      }
      static std::optional<vps_t> parse_vps(std::span<const std::uint8_t>) { return std::nullopt; }
      static std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit) { return h264::parse_sps(unit); }
      static auto parse_pps_ids(std::span<const std::uint8_t> unit) { return h264::parse_pps_ids(unit); }
      static auto parse_slice_pps_id(std::span<const std::uint8_t> unit) { return h264::parse_slice_pps_id(unit); }
      static std::uint32_t id_of(const sps_t &sps) { return sps.seq_parameter_set_id; }
      // H.264 has no VPS. kind_of never reports one, so the VPS map stays empty and looking up
      // this 0 finds nothing.
      static std::uint32_t vps_id_of(const sps_t &) { return 0; }
    };

    struct hevc_syntax {
      using vps_t = hevc::vps_t;
      using sps_t = hevc::sps_t;

      // The type is bits 1 to 6 of the first byte: 0x42 gives 33, an SPS. The whole VCL range 0 to
      // 31 counts as a slice, and the lower bound keeps the -1 of a too-short unit out of it.
      static unit_kind kind_of(std::span<const std::uint8_t> unit) {
        auto type = hevc_nal_type(unit);
        if (type >= 0 && type <= hevc_nal::last_vcl) {
          return unit_kind::slice;
        }
        switch (type) {
          case hevc_nal::vps:
            return unit_kind::vps;
          case hevc_nal::sps:
            return unit_kind::sps;
          case hevc_nal::pps:
            return unit_kind::pps;
          default:
            return unit_kind::other;
        }
      }
      static std::optional<vps_t> parse_vps(std::span<const std::uint8_t> unit) { return hevc::parse_vps(unit); }
      static std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit) { return hevc::parse_sps(unit); }
      static auto parse_pps_ids(std::span<const std::uint8_t> unit) { return hevc::parse_pps_ids(unit); }
      static auto parse_slice_pps_id(std::span<const std::uint8_t> unit) { return hevc::parse_slice_pps_id(unit); }
      static std::uint32_t id_of(const sps_t &sps) { return sps.sps_id; }
      static std::uint32_t vps_id_of(const sps_t &sps) { return sps.vps_id; }
    };

    // Parameter sets are read in stream order up to the first slice, which
    // names the PPS, and through it the SPS (and VPS), that are active.
    template <class Syntax>
    active_sets<typename Syntax::sps_t, typename Syntax::vps_t> read_sets(std::span<const std::uint8_t> access_unit) {
      using sps_t = typename Syntax::sps_t;
      using vps_t = typename Syntax::vps_t;
      active_sets<sps_t, vps_t> sets;
      std::map<std::uint32_t, located<vps_t>> vps_by_id;
      std::map<std::uint32_t, located<sps_t>> sps_by_id;
      // PPS id to SPS id. The link is resolved only when a slice arrives, so a PPS may come before
      // the SPS it names.
      std::map<std::uint32_t, std::uint32_t> sps_of_pps;
      for (auto &unit : split_annexb(access_unit)) {
        switch (Syntax::kind_of(unit.bytes)) {
          case unit_kind::vps: {
            auto vps = Syntax::parse_vps(unit.bytes);
            if (!vps) {
              sets.readable = false;
              return sets;
            }
            // The id is copied out first because the next statement moves the record away.
            auto id = vps->vps_id;
            vps_by_id.insert_or_assign(id, located<vps_t> {std::move(*vps), unit.bytes});
            break;
          }
          case unit_kind::sps: {
            auto sps = Syntax::parse_sps(unit.bytes);
            if (!sps) {
              sets.readable = false;
              return sets;
            }
            auto id = Syntax::id_of(*sps);
            // A repeated id replaces the earlier set, so the slice sees the latest one before it.
            // The stored span refers to the access unit, not to the temporary vector of units, and
            // stays valid after the loop.
            sps_by_id.insert_or_assign(id, located<sps_t> {std::move(*sps), unit.bytes});
            break;
          }
          case unit_kind::pps: {
            auto ids = Syntax::parse_pps_ids(unit.bytes);
            if (!ids) {
              sets.readable = false;
              return sets;
            }
            sps_of_pps[ids->pps_id] = ids->sps_id;
            break;
          }
          case unit_kind::slice: {
            auto pps_id = Syntax::parse_slice_pps_id(unit.bytes);
            if (!pps_id) {
              sets.readable = false;
              return sets;
            }
            auto pps = sps_of_pps.find(*pps_id);
            // An unknown PPS and an unknown SPS both end up as sps_by_id.end(), so one test below
            // covers the two misses.
            auto sps = pps == sps_of_pps.end() ? sps_by_id.end() : sps_by_id.find(pps->second);
            if (sps != sps_by_id.end()) {
              sets.sps = sps->second;
              auto vps = vps_by_id.find(Syntax::vps_id_of(sps->second.record));
              // A missing VPS is not an error here. hevc_crop_sps works without one, while
              // hevc_vui_sps checks for it.
              if (vps != vps_by_id.end()) {
                sets.vps = vps->second;
              }
            }
            // The first slice ends the search whether or not its sets were found; parameter sets
            // after it are not read.
            return sets;
          }
          case unit_kind::other:
            break;
        }
      }
      return sets;
    }

    // Display size of an SPS: the coded size minus its conformance window.
    struct picture_size_t {
      long long width;
      long long height;
    };

    // Offsets count chroma units, so they are scaled by the subsampling factors: a coded height of
    // 1088 in 4:2:0 with a bottom offset of 4 shows 1088 - 2 * 4 = 1080 lines. The arithmetic is
    // done in long long so that large 32-bit offsets give a negative size instead of wrapping.
    // Empty when a window is present but the chroma format is unknown.
    std::optional<picture_size_t> display_size(const hevc::sps_t &sps) {
      picture_size_t size {sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples};
      if (!sps.conformance_window_flag) {
        return size;
      }
      auto sub = hevc::chroma_subsampling(sps.chroma_format_idc, sps.separate_colour_plane_flag);
      if (!sub) {
        return std::nullopt;
      }
      size.width -= static_cast<long long>(sub->width) * (static_cast<long long>(sps.conf_win_left_offset) + sps.conf_win_right_offset);
      size.height -= static_cast<long long>(sub->height) * (static_cast<long long>(sps.conf_win_top_offset) + sps.conf_win_bottom_offset);
      return size;
    }

    bool differs_from_request(const picture_size_t &size, const stream_description_t &stream) {
      return size.width != stream.width || size.height != stream.height;
    }

    std::optional<window_offsets_t> window_for(const hevc::sps_t &sps, const stream_description_t &stream) {
      // The parsed sizes are unsigned 32-bit values, so they are capped before narrowing to keep
      // the int from turning negative.
      auto coded_width = static_cast<int>(std::min<std::uint32_t>(sps.pic_width_in_luma_samples, INT32_MAX));
      auto coded_height = static_cast<int>(std::min<std::uint32_t>(sps.pic_height_in_luma_samples, INT32_MAX));
      return conformance_window_offsets(coded_width, coded_height, stream.width, stream.height,
                                        sps.chroma_format_idc, sps.separate_colour_plane_flag);
    }

    // Replaces all four offsets instead of adding to them, because window_for measures from the
    // full coded size and not from what an earlier window left visible.
    void apply_window(hevc::sps_t &sps, const window_offsets_t &window) {
      sps.conformance_window_flag = true;
      sps.conf_win_left_offset = window.left;
      sps.conf_win_right_offset = window.right;
      sps.conf_win_top_offset = window.top;
      sps.conf_win_bottom_offset = window.bottom;
    }
  }  // namespace

  bool sps_has_vui(std::span<const std::uint8_t> access_unit, codec_t codec) {
    // Generic because read_sets returns a different type for each codec. An unreadable access unit
    // has no sps, so it is logged and then answers false.
    auto has_vui = [](const auto &sets) {
      if (!sets.readable) {
        log_read_failure();
      }
      return sets.sps && sets.sps->record.vui.has_value();
    };
    return codec == codec_t::h264 ? has_vui(read_sets<h264_syntax>(access_unit)) : has_vui(read_sets<hevc_syntax>(access_unit));
  }

  unit_pair_t h264_vui_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit) {
    auto sets = read_sets<h264_syntax>(access_unit);
    if (!sets.readable) {
      log_read_failure();
      return {};
    }
    if (!sets.sps) {
      return {};
    }
    // The edits go to a copy; sets.sps->unit still refers to the untouched bytes returned as the
    // original.
    auto sps = sets.sps->record;
    // Must come before the VUI is filled in, since max_dec_frame_buffering below takes the
    // resulting reference count.
    if (stream.refs > 0) {
      sps.max_num_ref_frames = static_cast<std::uint32_t>(stream.refs);
    }
    // Starts from a fresh record, so nothing from a VUI already in the SPS is carried over.
    h264::vui_t vui;
    vui.describe_colour(stream.color_primaries, stream.color_trc, stream.colorspace, stream.full_range);
    vui.low_delay_hrd_flag = !vui.fixed_frame_rate_flag;
    vui.bitstream_restriction_flag = true;
    vui.motion_vectors_over_pic_boundaries_flag = true;
    vui.log2_max_mv_length_horizontal = 16;
    vui.log2_max_mv_length_vertical = 16;
    // Zero tells the decoder that no frame precedes another in decoding order while following it
    // in output order, so it need not hold frames back for reordering.
    vui.max_num_reorder_frames = 0;
    vui.max_dec_frame_buffering = sps.max_num_ref_frames;
    sps.vui = vui;
    return {annexb_unit(h264::write_sps(sps)), annexb_unit(sets.sps->unit)};
  }

  hevc_units_t hevc_vui_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit) {
    auto sets = read_sets<hevc_syntax>(access_unit);
    if (!sets.readable) {
      log_read_failure();
      return {};
    }
    // The VPS is required as well, because it is rewritten too and supplies the timing fields of
    // the new VUI.
    if (!sets.sps || !sets.vps) {
      return {};
    }
    auto vps = sets.vps->record;
    auto sps = sets.sps->record;
    // The flag is coded in both the VPS and the SPS, so both are set to keep them in agreement.
    vps.general_progressive_source_flag = true;
    sps.general_progressive_source_flag = true;

    hevc::vui_t vui;
    vui.describe_colour(stream.color_primaries, stream.color_trc, stream.colorspace, stream.full_range);
    // Timing is copied from the VPS so that the two sets state the same tick and time scale. If
    // the VPS has none, the present flag stays false here too.
    vui.vui_timing_info_present_flag = vps.timing_info_present_flag;
    vui.vui_num_units_in_tick = vps.num_units_in_tick;
    vui.vui_time_scale = vps.time_scale;
    vui.vui_poc_proportional_to_timing_flag = vps.poc_proportional_to_timing_flag;
    vui.vui_num_ticks_poc_diff_one_minus1 = vps.num_ticks_poc_diff_one_minus1;
    vui.bitstream_restriction_flag = true;
    vui.motion_vectors_over_pic_boundaries_flag = true;
    vui.restricted_ref_pic_lists_flag = true;
    vui.log2_max_mv_length_horizontal = 15;
    vui.log2_max_mv_length_vertical = 15;
    sps.vui = vui;

    // The current window is measured first, so an SPS that already shows the requested size keeps
    // its offsets.
    auto shown = display_size(sps);
    if (!shown || differs_from_request(*shown, stream)) {
      if (auto window = window_for(sps, stream)) {
        apply_window(sps, *window);
        BOOST_LOG(debug_log) << "HEVC SPS conformance window: coded " << sps.pic_width_in_luma_samples << "x"
                             << sps.pic_height_in_luma_samples << " -> display " << stream.width << "x" << stream.height
                             << " (r=" << window->right << ", b=" << window->bottom << ")";
      }
      else {
        // Not fatal: the units are still returned with the new VUI, and the SPS keeps the window
        // it was parsed with.
        BOOST_LOG(warning_log) << "Unable to compute HEVC SPS conformance window: coded " << sps.pic_width_in_luma_samples
                               << "x" << sps.pic_height_in_luma_samples << " requested " << stream.width << "x"
                               << stream.height << " chroma_format_idc=" << sps.chroma_format_idc
                               << " separate_colour_plane_flag=" << (sps.separate_colour_plane_flag ? 1 : 0);
      }
    }

    hevc_units_t units;
    units.vps = {annexb_unit(hevc::write_vps(vps)), annexb_unit(sets.vps->unit)};
    units.sps = {annexb_unit(hevc::write_sps(sps)), annexb_unit(sets.sps->unit)};
    return units;
  }

  std::optional<unit_pair_t> hevc_crop_sps(const stream_description_t &stream, std::span<const std::uint8_t> access_unit) {
    auto sets = read_sets<hevc_syntax>(access_unit);
    if (!sets.readable) {
      log_read_failure();
      return std::nullopt;
    }
    if (!sets.sps) {
      return std::nullopt;
    }
    auto sps = sets.sps->record;
    auto shown = display_size(sps);
    // Already the requested size, so an empty result tells the caller to leave the SPS alone. An
    // unknown display size goes on to window_for instead.
    if (shown && !differs_from_request(*shown, stream)) {
      return std::nullopt;
    }
    auto window = window_for(sps, stream);
    if (!window) {
      return std::nullopt;
    }
    // Only window fields change on this path; the VUI and the progressive-source flag stay as
    // parsed.
    apply_window(sps, *window);
    BOOST_LOG(debug_log) << "HEVC SPS conformance window (crop-only): coded " << sps.pic_width_in_luma_samples << "x"
                         << sps.pic_height_in_luma_samples << " -> display " << stream.width << "x" << stream.height
                         << " (r=" << window->right << ", b=" << window->bottom << ")";
    return unit_pair_t {annexb_unit(hevc::write_sps(sps)), annexb_unit(sets.sps->unit)};
  }

  std::optional<window_offsets_t> conformance_window_offsets(int coded_width, int coded_height, int display_width,
                                                             int display_height, std::uint32_t chroma_format_idc,
                                                             bool separate_colour_plane_flag) {
    if (coded_width <= 0 || coded_height <= 0 || display_width <= 0 || display_height <= 0) {
      return std::nullopt;
    }
    if (coded_width == display_width && coded_height == display_height) {
      return std::nullopt;
    }
    // A window can only remove samples, so a display size larger than the coded one cannot be
    // expressed.
    if (display_width > coded_width || display_height > coded_height) {
      return std::nullopt;
    }
    auto dw = static_cast<long long>(coded_width) - display_width;
    auto dh = static_cast<long long>(coded_height) - display_height;
    long long right = 0;
    long long bottom = 0;
    // Without chroma subsampling one unit is one luma sample, and the differences are used
    // directly.
    if (separate_colour_plane_flag || chroma_format_idc == 0 || chroma_format_idc == 3) {
      right = dw;
      bottom = dh;
    }
    else if (chroma_format_idc == 1) {
      // In 4:2:0 a unit is two samples both ways, so odd differences cannot be met exactly. Coded
      // 1920x1088 for 1920x1080 gives dh = 8 and bottom = 4; a height of 1081 would leave 7 and be
      // refused.
      if (dw % 2 != 0 || dh % 2 != 0) {
        return std::nullopt;
      }
      right = dw / 2;
      bottom = dh / 2;
    }
    else if (chroma_format_idc == 2) {
      // 4:2:2 halves the chroma only horizontally, so the width difference must be even while any
      // height difference works.
      if (dw % 2 != 0) {
        return std::nullopt;
      }
      right = dw / 2;
      bottom = dh;
    }
    else {
      return std::nullopt;
    }
    // The offsets are returned as 16-bit values; larger ones are refused before the casts below
    // could truncate them.
    if (right > 65535 || bottom > 65535) {
      return std::nullopt;
    }
    // Left and top stay 0, so all cropping comes off the right and bottom edges and the picture
    // origin does not move.
    return window_offsets_t {0, static_cast<std::uint16_t>(right), 0, static_cast<std::uint16_t>(bottom)};
  }

}  // namespace bitstream
