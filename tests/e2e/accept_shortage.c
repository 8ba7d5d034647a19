/* Preloaded into a host by the end-to-end tests: while the file named by
 * VELTRANE_TEST_ACCEPT_SHORTAGE exists, accept() and accept4() fail with
 * EMFILE and leave the connection waiting, exactly as they do when the
 * process has no descriptor left. A real shortage cannot be used with the
 * sanitizers: their type checks need a pipe, fail without descriptors and
 * end the process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int short_of_descriptors(void) {
  const char *flag = getenv("VELTRANE_TEST_ACCEPT_SHORTAGE");
  return flag != NULL && access(flag, F_OK) == 0;
}

int accept(int socket, struct sockaddr *address, socklen_t *length) {
  static int (*next)(int, struct sockaddr *, socklen_t *);
  if (short_of_descriptors()) {
    errno = EMFILE;
    return -1;
  }
  if (next == NULL) {
    next = (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "accept");
  }
  return next(socket, address, length);
}

int accept4(int socket, struct sockaddr *address, socklen_t *length, int flags) {
  static int (*next)(int, struct sockaddr *, socklen_t *, int);
  if (short_of_descriptors()) {
    errno = EMFILE;
    return -1;
  }
  if (next == NULL) {
    next = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
  }
  return next(socket, address, length, flags);
}
