#pragma once
// Where uhid devices and the DualSense meet the system, settable so that a
// test can play the kernel: the opener of "/dev/uhid" and the sysfs root the
// DualSense looks for its nodes under.

#include <functional>
#include <string>

namespace uhid {

// Returns an open descriptor, or -1 with errno set.
using Opener = std::function<int()>;

// Opens "/dev/uhid" for reading and writing, close-on-exec.
int open_dev_uhid();
// Connects a SOCK_SEQPACKET socket to a Unix socket path and makes it
// non-blocking, so that a peer that stops reading loses reports instead of
// stalling the device; the record boundaries stay those of /dev/uhid.
Opener socket_opener(std::string path);

// Every later create opens through this; an empty opener restores /dev/uhid.
void set_opener(Opener opener);
int open_device();

}  // namespace uhid

namespace vinput {

inline constexpr const char *default_uhid_sysfs_root = "/sys/devices/virtual/misc/uhid/";

// The directory whose entries are the uhid HID devices.
void set_uhid_sysfs_root(std::string root);
std::string uhid_sysfs_root();

}  // namespace vinput
