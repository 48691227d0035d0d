/*
 * Builds the usage text each time it is called, taking the block-map defaults and limits from
 * their constants, and prints it after a refused command line.
 */
#include "tools/cvmanifest/usage.h"

#include "tools/cvmanifest/block_maps.h"

namespace cv {

std::vector<std::wstring> UsageText() {
  return {
      L"usage:",
      L"  cvmanifest make   --root DIR --base-url URL --setup REL [--out DIR] [--sign-key KEYFILE]",
      L"                    [--block-map-min BYTES] [--block-size BYTES] [--sub-block-size BYTES] [--no-block-maps]",
      L"    writes a block map <file>.cvblocks beside each file of at least --block-map-min (default " +
          ByteCountText(kDefaultBlockMapMin) + L", never below " + ByteCountText(kLeastBlockMapMin) + L")",
      L"    with blocks of --block-size (default " + ByteCountText(kDefaultBlockSize) + L") and sub-blocks of " +
          L"--sub-block-size (default " + ByteCountText(kDefaultSubBlockSize) + L"); K, M, G: KiB, MiB, GiB",
      L"  cvmanifest verify --root DIR --manifest FILE [--base-url URL | --online] [--pubkey BASE64]",
      L"  cvmanifest keygen --out KEYFILE",
      L"  cvmanifest sign   --key KEYFILE --dir DIR",
      L"exit codes: 0 done, 1 problems found, 2 refused or failed",
  };
}

int UsageError(IToolOutput& out, const std::wstring& message) {
  out.Error(L"cvmanifest: " + message);
  // Everything goes to standard error, and the return value 2 matches "2 refused or failed" in the
  // text.
  for (const std::wstring& line : UsageText()) out.Error(line);
  return kToolRefused;
}

}  // namespace cv
