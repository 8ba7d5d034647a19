/*
 * Prompts on the console and blocks until a line or end of input arrives.
 */
#include "pairing/host_services.h"

#include <iostream>

namespace pairhttp::host_services {

  std::string read_console_pin() {
    std::cout << "Please insert pin: " << std::flush;
    std::string pin;
    std::getline(std::cin, pin);
    return pin;
  }

}  // namespace pairhttp::host_services
