#pragma once
// The host program: start-up in its fixed order, the main loop, shutdown and
// the exit status.

int host_main(int argc, char *argv[]);
