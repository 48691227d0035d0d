// The check's second step: the download folder file by file against the
// update manifest, each entry decided with its size on the server (as the
// manifest gives it, or as the server answers).
#pragma once

#include <vector>

#include "workflow/check_result.h"
#include "manifest/manifest.h"

namespace cv {

class ISystemServices;
class StopToken;

// Fills result.entries, the totals and result.verified from the manifest's
// `lines` (result.folder and result.baseUrl set; an empty folder means the
// current one, where nothing is on disk). Creates the entries' folders, and
// saves the folder's digest record when what was verified differs from it.
// Without `trustRecord` the record is not read: every present file is
// hashed. Nothing is followed through a link below the folder: a file
// reached through one is never current, and no folder is made through one.
// Ends early by `stop`.
void ScanAndDecide(CheckResult& result, const std::vector<UpdateManifestReader::Entry>& lines, ISystemServices& sys,
                   const StopToken& stop, bool trustRecord = true);

}  // namespace cv
