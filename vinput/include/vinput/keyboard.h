#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <cstdint>
#include <memory>

namespace vinput {

struct KeyboardState;

// A uinput keyboard typing virtual-key codes. Held keys are pressed again by
// its own repeat thread every repeat interval until released.
class Keyboard : public VirtualDevice {
public:
  static Result<Keyboard> create(const DeviceDefinition &definition, int repeat_interval_ms);

  Keyboard(Keyboard &&other) noexcept = default;
  Keyboard &operator=(Keyboard &&other) noexcept;
  ~Keyboard() override;

  void press_key(std::uint16_t virtual_key);
  void release_key(std::uint16_t virtual_key);

  std::vector<std::string> device_nodes() const override;

private:
  explicit Keyboard(std::shared_ptr<KeyboardState> state);
  std::shared_ptr<KeyboardState> state_;
};

}  // namespace vinput
