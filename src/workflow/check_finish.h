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

// One run of the check, on its own worker thread: a folder that has gone is
// handed over as such; otherwise the window shows the check running, the
// check runs without the window, and its outcome is handed over.
void UpdateCheckThread(Session& s);
// Starts a check on a worker of its own; null when no thread can be made. An
// unexpected failure of the check ends the program like a failed manifest
// fetch.
std::shared_ptr<Worker> StartCheckWorker(Session& s);

// On the user-interface thread, after a listed file failed its verification
// or no longer had its size (or the installer was not the listed file): a
// new check of the download folder (the manifests fetched anew, the folder
// read again through its digest record), after which the download goes on by
// itself. The check waits for the session's download worker, if any, to end
// first. False when no thread can be made (nothing changed then).
bool BeginCheckAgain(Session& s);

// On the user-interface thread: shows the outcome of a check with the same
// window calls, in the same order, whatever it was. An outcome that ends the
// program ends it (EndWithMessage); a result becomes the session's latest,
// with its totals; too little space forgets the folder and moves an automatic
// one to another drive (a new check) or asks for another; a folder restored
// at start-up with files to fetch starts the download, and so does a check
// begun again after a failed verification (BeginCheckAgain).
void FinishCheck(Session& s, const CheckOutcome& outcome);

}  // namespace cv
