// Touch and pen packets, and the mapping of the client's view into the
// captured display through the session's touch port.

#include "input/input_state.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <cmath>
#include <numbers>

namespace input {

  using namespace std::chrono_literals;

  namespace {
    constexpr float touch_grid = 65535.0f;

    float clamp_between(float value, float low, float high) {
      return value < low ? low : (value > high ? high : value);
    }

    bool usable(const touch_port_t &port) {
      return port.width != 0 && port.height != 0 && port.env_width != 0 && port.env_height != 0;
    }

    std::uint16_t normal_rotation(std::uint16_t rotation) {
      return rotation == platf::rotation_unknown ? rotation : static_cast<std::uint16_t>(rotation % 360);
    }

    struct placed_contact_t {
      platf::absolute_area_t area;
      point_t position;  // 0..1 across the desktop
      std::uint16_t rotation;
      point_t extent;  // desktop pixels
    };

    // Where a contact of the client's 0..1 view lands on the desktop; nothing
    // until capture has published a touch port.
    std::optional<placed_contact_t> place_contact(input_t &input, float x, float y, std::uint16_t rotation,
                                                  float major, float minor) {
      const auto mapped =
        map_to_touch_port(input, {clamp_unit(x) * touch_grid, clamp_unit(y) * touch_grid}, {touch_grid, touch_grid});
      if (!mapped) {
        return std::nullopt;
      }
      const auto &port = input.touch_port;
      // The mapped point is in the captured display; the desktop has that
      // display at its offset.
      const point_t position {(mapped->x + static_cast<float>(port.offset_x)) / static_cast<float>(port.env_width),
                              (mapped->y + static_cast<float>(port.offset_y)) / static_cast<float>(port.env_height)};
      const auto turned = normal_rotation(rotation);
      const auto extent = contact_area_extent(
        clamp_unit(major) * touch_grid, clamp_unit(minor) * touch_grid, turned,
        {static_cast<float>(port.env_width) / touch_grid, static_cast<float>(port.env_height) / touch_grid});
      return placed_contact_t {{port.offset_x, port.offset_y, port.env_width, port.env_height}, position, turned, extent};
    }
  }  // namespace

  bool refresh_touch_port(input_t &input) {
    if (input.touch_port_event->peek()) {
      if (auto port = input.touch_port_event->take(0ms)) {
        input.touch_port = *port;
      }
    }
    return usable(input.touch_port);
  }

  std::optional<point_t> map_to_touch_port(input_t &input, point_t point, point_t client_size) {
    if (!refresh_touch_port(input)) {
      BOOST_LOG(verbose_log) << "Ignoring early absolute input without a touch port";
      return std::nullopt;
    }
    const auto &port = input.touch_port;
    const float sx = static_cast<float>(port.width) / client_size.x;
    const float sy = static_cast<float>(port.height) / client_size.y;
    float x = clamp_between(point.x, 0.0f, client_size.x) * sx;
    float y = clamp_between(point.y, 0.0f, client_size.y) * sy;
    // Points in the letterbox bars go to the nearest edge of the picture.
    x = std::min(client_size.x * sx - port.client_offset_x, std::max(port.client_offset_x, x));
    y = std::min(client_size.y * sy - port.client_offset_y, std::max(port.client_offset_y, y));
    return point_t {(x - port.client_offset_x) * port.scalar_inv, (y - port.client_offset_y) * port.scalar_inv};
  }

  point_t contact_area_extent(float major, float minor, std::uint16_t rotation, point_t scale) {
    float cos_major;
    float sin_major;
    float cos_minor;
    float sin_minor;
    if (rotation == platf::rotation_unknown) {
      // An ellipse of unknown orientation is taken at 45 degrees.
      constexpr float half_root2 = 0.70710677f;
      cos_major = half_root2;
      sin_major = half_root2;
      cos_minor = -half_root2;
      sin_minor = half_root2;
    }
    else {
      const auto theta = static_cast<float>(rotation * 0.017453292519943295);
      const float across = theta + static_cast<float>(std::numbers::pi / 2);
      cos_major = std::cos(theta);
      sin_major = std::sin(theta);
      cos_minor = std::cos(across);
      sin_minor = std::sin(across);
    }
    if (minor == 0.0f) {
      minor = major;  // a circular contact
    }
    const auto extent = [&scale](float cos_angle, float sin_angle, float axis) {
      const double along_x = cos_angle * axis * scale.x;
      const double along_y = sin_angle * axis * scale.y;
      return static_cast<float>(std::sqrt(along_x * along_x + along_y * along_y));
    };
    return {extent(cos_major, sin_major, major), extent(cos_minor, sin_minor, minor)};
  }

  void handle_touch_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    using namespace touch_packet;
    const auto contact = place_contact(*input, packet.le_float(x), packet.le_float(y), packet.le16(rotation),
                                       packet.le_float(contact_area_major), packet.le_float(contact_area_minor));
    if (!contact) {
      return;
    }
    const platf::touch_sample_t sample {
      .event_type = packet.u8(event_type),
      .rotation = contact->rotation,
      .pointer_id = packet.le32(pointer_id),
      .x = contact->position.x,
      .y = contact->position.y,
      .pressure_or_distance = clamp_unit(packet.le_float(pressure_or_distance)),
      .contact_area_major = contact->extent.x,
      .contact_area_minor = contact->extent.y,
    };
    platf::touch_event(input->client_context.get(), contact->area, sample);
  }

  void handle_pen_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    using namespace pen_packet;
    const auto contact = place_contact(*input, packet.le_float(x), packet.le_float(y), packet.le16(rotation),
                                       packet.le_float(contact_area_major), packet.le_float(contact_area_minor));
    if (!contact) {
      return;
    }
    const platf::pen_sample_t sample {
      .event_type = packet.u8(event_type),
      .tool_type = packet.u8(tool_type),
      .pen_buttons = packet.u8(pen_buttons),
      .tilt = packet.u8(tilt),
      .rotation = contact->rotation,
      .x = contact->position.x,
      .y = contact->position.y,
      .pressure_or_distance = clamp_unit(packet.le_float(pressure_or_distance)),
      .contact_area_major = contact->extent.x,
      .contact_area_minor = contact->extent.y,
    };
    platf::pen_event(input->client_context.get(), contact->area, sample);
  }

}  // namespace input
