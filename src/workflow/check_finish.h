// The check as the window sees it: its worker, which runs the check of the
// current folder and hands the outcome to the user-interface thread, and the
// finish step there, which shows the outcome and decides what comes next
// (the program's end, a check on another drive, the download).
#pragma once

#include <memory>

#include "workflow/check_result.h"

namespace cv {

class Session;

class Worker;

// One run of the check, on its own worker thread.
void UpdateCheckThread(Session& s);
// Starts a check on a worker of its own; null when no thread can be made. An
// unexpected failure of the check ends the program like a failed manifest
// fetch.
std::shared_ptr<Worker> StartCheckWorker(Session& s);

// On the user-interface thread: shows the outcome of a check.
void FinishCheck(Session& s, const CheckOutcome& outcome);

}  // namespace cv
