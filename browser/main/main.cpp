/*
 * Passes the arguments after the program name to run_program, whose result becomes the exit
 * status.
 */
#include "main/program.h"

#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return quillmere::run_program(argc > 0 ? argv[0] : "quillmere-browser", arguments);
}
