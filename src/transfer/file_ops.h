// The file operations of a download whose failures the player is told of
// (a file held open by another program, a folder in the way): the program
// hands in its system services (workflow/services.h), which give them the
// Windows meaning; native tests hand in a fake that can hold a file as
// another program would.
#pragma once

#include <string>

#include "platform/fs.h"

namespace cv {

class IFileOps {
 public:
  virtual ~IFileOps() = default;
  // Deletes a file, never a folder (RemoveOneFile): FileFault::None when it
  // is gone (a missing file counts as deleted), else why it is still there.
  virtual FileFault RemoveFile(const std::wstring& path) = 0;
  // Renames a file; fails when the new name exists (RenameOneFile).
  virtual FileFault RenameFile(const std::wstring& from, const std::wstring& to) = 0;
};

}  // namespace cv
