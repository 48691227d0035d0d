// The game folder's security on Windows: read, made and set through the
// system's own calls (see folder_security.h for what and why).
#pragma once

#include <optional>
#include <string>

#include "platform/folder_security.h"

namespace cv {

// The owner and DACL that an SDDL text describes, as the system reads it;
// nothing when it does not read it.
std::optional<FolderAccess> AccessOfSddl(const std::wstring& sddl);

// The owner and DACL of a folder itself (a link is not followed); nothing
// when they cannot be read.
std::optional<FolderAccess> ReadFolderAccess(const std::wstring& path);

// Creates one folder (its parent exists) that carries the game folder's
// DACL from its first moment; false when it cannot be made (one of that
// name exists, no rights).
bool CreateProtectedFolder(const std::wstring& path);

// Gives an existing folder the game folder's owner and DACL when others may
// change it. Never through a link: a folder that is a reparse point fails.
// The DACL is passed on to what lies below, unless a link lies somewhere
// below: then the folder alone gets it, so that nothing a link reaches is
// changed.
FolderProtection ProtectFolder(const std::wstring& path);

}  // namespace cv
