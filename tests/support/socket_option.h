#pragma once
// Reads an integer socket option; -1 when it cannot be read.

#include <sys/socket.h>

inline int socket_option(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (getsockopt(socket, level, name, &value, &length) < 0) {
    return -1;
  }
  return value;
}
