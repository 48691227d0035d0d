// How one operation of the downloader (http_downloader.h) ended: the one
// value it returns, which says all the caller needs to decide what follows.
#pragma once

#include "download/retry.h"
#include "platform/fs.h"

namespace cv {

// The kind of end of every downloader operation.
enum TransferKind {
  DownloadOk = 0,            // the local file holds the whole resource
  DownloadNetworkError = 1,  // no connection, bad status, or a read error / time-out
  DownloadFileError = 2,     // the local file cannot be opened, sized, sought or written
  DownloadCancelled = 3,     // the observer asked to stop; what was received is kept
  DownloadSizeError = 4,     // the remote size could not be read, or is not the size given
};

struct TransferResult {
  TransferKind kind = DownloadOk;
  // After DownloadNetworkError or DownloadSizeError: whether the failure is
  // worth another try, and when (see retry.h; each operation says which of
  // its failures are transient). `receivedData`: body bytes reached the
  // file in this operation.
  RequestFailure failure;
  // After DownloadFileError: what kept the local file from being opened or
  // written (a folder in its place, another program holding it, a full
  // disk, anything else). FileFault::None after any other kind.
  FileFault fileFault = FileFault::None;

  bool Ok() const { return kind == DownloadOk; }
};

}  // namespace cv
