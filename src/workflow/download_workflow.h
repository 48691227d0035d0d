// The download worker: fetches every listed file that needs it into its
// partial file, verifies it and gives it its final name, then counts down and
// hands `onComplete` (the start command, which starts the installer) to the
// user-interface thread.
#pragma once

#include <functional>
#include <memory>

namespace cv {

class Session;

class Worker;

void DownloadThread(Session& s, const std::function<void()>& onComplete);
// Makes the download worker (its body waits for Worker::Go); null when no
// thread can be made. An unexpected failure that ends the worker is told like
// a network failure, and the next press of the start button starts over.
std::shared_ptr<Worker> PrepareDownloadWorker(Session& s, std::function<void()> onComplete);

}  // namespace cv
