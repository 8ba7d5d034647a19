#pragma once
// Guard returned by a subsystem's start function (null when the subsystem is
// off or failed); destroying it undoes the start.

namespace platf {

  class deinit_t {
  public:
    deinit_t() = default;
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
    virtual ~deinit_t() = default;
  };

}  // namespace platf
