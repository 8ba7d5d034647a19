#pragma once
// The whole device library: uinput keyboard, mouse, touch screen, pen tablet
// and pads, the DualSense over uhid, and the key and pen maps.
#include "vinput/device_definition.h"
#include "vinput/key_mappings.h"
#include "vinput/keyboard.h"
#include "vinput/mouse.h"
#include "vinput/pen_tablet.h"
#include "vinput/ps5_joypad.h"
#include "vinput/result.h"
#include "vinput/touch_screen.h"
#include "vinput/uinput_joypads.h"
#include "vinput/virtual_device.h"
