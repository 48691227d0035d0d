/*
 * Holds the process-wide services pointer in an atomic. Services() prints a message and terminates
 * when nothing is installed, so it never returns a null reference.
 */
#include "workflow/services.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace cv {

namespace {
std::atomic<ISystemServices*> g_services{nullptr};
}  // namespace

ISystemServices& Services() {
  ISystemServices* s = g_services.load();
  if (s == nullptr) {
    std::fputs("system services used before they were installed\n", stderr);
    std::terminate();
  }
  return *s;
}

void SetServices(ISystemServices* services) { g_services.store(services); }

}  // namespace cv
