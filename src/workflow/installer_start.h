// The installer's start: the program the check found listed is held against
// every change (IHeldFile), its bytes are read through that hold and compared
// with the listed digest, and only then, still held, is it started. What was
// verified is what runs: a copy placed over it during the countdown, or
// while it is read, is never started.
#pragma once

#include "workflow/check_result.h"

namespace cv {

class ISystemServices;

enum class InstallerStart {
  Started,    // verified and started
  NotListed,  // not the listed file: other bytes, or nothing that can be held (gone, a folder, a link)
  InUse,      // another program has it open for writing or deleting: it cannot be held
  Failed,     // verified, but the system could not start it
};

InstallerStart StartVerifiedInstaller(ISystemServices& sys, const CheckResult& check);

}  // namespace cv
