#include "foundation/logging.h"

#include <iostream>

int main(int argc, char *argv[]) {
  (void) argc;
  logging::print_usage(argv[0]);
  return 0;
}
