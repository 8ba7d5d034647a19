#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <memory>

namespace vinput {

struct PenTabletState;

// A stylus with tools, pressure or hover distance, tilt and three buttons,
// positions normalised to 0..1 on a 19200 x 10800 grid.
class PenTablet : public VirtualDevice {
public:
  static constexpr int same_tool = 6;

  static Result<PenTablet> create(const DeviceDefinition &definition);

  PenTablet(PenTablet &&) noexcept = default;
  PenTablet &operator=(PenTablet &&) noexcept = default;
  ~PenTablet() override = default;

  // tool: a row of pen_tool_mappings or same_tool (an unknown tool throws
  // std::out_of_range). pressure and distance 0..1, negative when not given;
  // tilts in degrees.
  void update_tool(int tool, float x, float y, float pressure, float distance, float tilt_x, float tilt_y);
  // button: a row of pen_button_mappings (others throw std::out_of_range).
  void set_button(int button, bool pressed);

  std::vector<std::string> device_nodes() const override;

private:
  explicit PenTablet(std::shared_ptr<PenTabletState> state);
  std::shared_ptr<PenTabletState> state_;
};

}  // namespace vinput
