/*
 * Services() gives the object passed to SetServices while one is set, otherwise the platform's;
 * passing null restores the platform's.
 */
#include "app/services.h"

#include <atomic>

namespace cv {

ISystemServices& PlatformServices();  // services_win.cpp / services_posix.cpp

namespace {
std::atomic<ISystemServices*> g_servicesOverride{nullptr};
}  // namespace

ISystemServices& Services() {
  ISystemServices* s = g_servicesOverride.load();
  return s ? *s : PlatformServices();
}

void SetServices(ISystemServices* services) { g_servicesOverride.store(services); }

}  // namespace cv
