// The download worker: fetches every listed file that needs it into its
// partial file, verifies it and gives it its final name, then counts down and
// starts the installer through the start command.
#pragma once

namespace cv {

void DownloadThread();

}  // namespace cv
