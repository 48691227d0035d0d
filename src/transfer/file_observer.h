// What a file's transfer (file_transfer.h) reports and asks while it takes
// one file: the bytes of its transfers (TransferObserver, whose IsCancelled
// asks it to stop before its next transfer), and the steps around them.
#pragma once

#include "download/transfer_observer.h"

namespace cv {

class IFileObserver : public TransferObserver {
 public:
  // The partial file's bytes are about to go (called before it is deleted):
  // what was counted for it is taken back.
  virtual void FileEmptied() = 0;
  // A transfer runs (connecting, waiting, receiving) between these two.
  virtual void TransferBegins() = 0;
  virtual void TransferEnded() = 0;
  // The work is to end at once: no further step on disk, not even the
  // rename of a verified file.
  virtual bool EndNow() = 0;
};

}  // namespace cv
