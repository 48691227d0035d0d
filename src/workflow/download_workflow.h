// The download worker: fetches every listed file that needs it into its
// partial file, verifies it and gives it its final name, then moves the
// phase to Complete, counts down and hands the installer's start
// (LaunchInstaller) to the user-interface thread.
#pragma once

#include <memory>

namespace cv {

class Session;

class Worker;

void DownloadThread(Session& s);
// Makes the download worker (its body waits for Worker::Go); null when no
// thread can be made. An unexpected failure that ends the worker is told like
// a network failure, and the next press of the start button starts over.
std::shared_ptr<Worker> PrepareDownloadWorker(Session& s);

}  // namespace cv
