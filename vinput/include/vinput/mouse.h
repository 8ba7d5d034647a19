#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <memory>

namespace vinput {

struct MouseState;

// Two kernel devices: a relative mouse for motion, buttons and wheels, and an
// absolute pointer named "<name> (absolute)" on a 19200 x 12000 grid.
class Mouse : public VirtualDevice {
public:
  static Result<Mouse> create(const DeviceDefinition &definition);

  Mouse(Mouse &&) noexcept = default;
  Mouse &operator=(Mouse &&) noexcept = default;
  ~Mouse() override = default;

  void move_relative(int dx, int dy);
  // (x, y) inside a width x height area, mapped onto the whole grid.
  void move_absolute(int x, int y, int width, int height);
  // 0 left, 1 middle, 2 right, 3 side, 4 and above extra.
  void press_button(int button);
  void release_button(int button);
  // In 1/120 of a wheel notch, positive up and right.
  void scroll_vertical(int amount);
  void scroll_horizontal(int amount);

  std::vector<std::string> device_nodes() const override;

private:
  explicit Mouse(std::shared_ptr<MouseState> state);
  std::shared_ptr<MouseState> state_;
};

}  // namespace vinput
