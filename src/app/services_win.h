// The Win32 system services: registry, drives, shell, processes, manifests.
#pragma once

#include "workflow/services.h"

namespace cv {

// The one instance, for the whole process; installed at start-up.
ISystemServices& Win32SystemServices();

}  // namespace cv
