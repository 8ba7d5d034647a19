#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <memory>

namespace vinput {

struct TouchScreenState;

// A multitouch screen with slots 1 to 15, positions normalised to 0..1 and
// scaled onto a 19200 x 10800 grid.
class TouchScreen : public VirtualDevice {
public:
  static Result<TouchScreen> create(const DeviceDefinition &definition);

  TouchScreen(TouchScreen &&) noexcept = default;
  TouchScreen &operator=(TouchScreen &&) noexcept = default;
  ~TouchScreen() override = default;

  // Puts a finger down or moves it; orientation in degrees, x, y and pressure 0..1.
  void update_finger(int finger_id, int orientation, float x, float y, float pressure);
  void lift_finger(int finger_id);

  std::vector<std::string> device_nodes() const override;

private:
  explicit TouchScreen(std::shared_ptr<TouchScreenState> state);
  std::shared_ptr<TouchScreenState> state_;
};

}  // namespace vinput
