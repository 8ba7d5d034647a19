/* Preloaded into a host by the end-to-end tests: a guest that answers the
 * ACPI power button. libvirt's test driver refuses every shutdown flag, and
 * the host always names one (the guest agent, then the power button), so a
 * graceful stop could never begin. Here the power-button request becomes the
 * test driver's own unflagged shutdown, after which the domain's
 * <on_poweroff> decides: "destroy" powers it off, "restart" keeps it running
 * like a guest that ignores the button. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libvirt/libvirt.h>
#include <stddef.h>

int virDomainShutdownFlags(virDomainPtr domain, unsigned int flags) {
  static int (*next)(virDomainPtr, unsigned int);
  if (next == NULL) {
    next = (int (*)(virDomainPtr, unsigned int))dlsym(RTLD_NEXT, "virDomainShutdownFlags");
  }
  return next(domain, flags == VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN ? 0 : flags);
}
