#pragma once
// host_supervision::server<T> adds listener reporting to a server of the
// HTTP framework: "bound" after bind, "listening" and the heartbeat before
// the first accept.

#include "foundation/host_supervision.h"
#include "foundation/listener_reporting.h"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <utility>

namespace host_supervision {

  template <class T>
  class server: public T {
  public:
    using T::T;

    // The heartbeat goes before the server's event loop does.
    ~server() override { watch_.stop(); }

  protected:
    void after_bind() override {
      T::after_bind();
      report_listener_bound(*this->acceptor);
      // Shutdown between bind and listen: the start stops before listening.
      if (shutdown_requested()) {
        throw boost::system::system_error(boost::system::error_code {ECANCELED, boost::system::system_category()},
                                          "listen");
      }
    }

    void start_accept() override {
      start_listener_watch(watch_, *this->acceptor);
      T::start_accept();
    }

  private:
    listener_watch watch_;
  };

}  // namespace host_supervision
