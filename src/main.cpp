#include "startup/host_main.h"

int main(int argc, char *argv[]) {
  return host_main(argc, argv);
}
