/*
 * Reads and checks the block-map options of make, writes byte counts the way the tool's messages
 * do, and compares a block map found beside a file with the map made from the file's bytes.
 * ReadBlockMapSettings parses each option through OptionCount and ParseByteCount, then checks
 * ranges and builds its error text with ByteCountText. CompareBlockMaps returns one message line
 * per problem, and Differing formats its counts.
 */
#include "tools/cvmanifest/block_maps.h"

#include <cwctype>

#include "platform/text_encoding.h"
#include "tools/cvmanifest/tool_output.h"

namespace cv {

namespace {

// A nonzero power of two has exactly one bit set, so clearing the lowest set bit with v & (v - 1)
// leaves zero. For example, 65536 passes, while 0 and 3 fail.
bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The option's value as a count; `error` says what it must be otherwise.
std::optional<std::uint64_t> OptionCount(const wchar_t* option, const std::wstring& text, std::wstring& error) {
  // On failure, `error` is set and nothing is returned. The caller only has to pass the nothing
  // on.
  const std::optional<std::uint64_t> v = ParseByteCount(text);
  if (!v) {
    error = std::wstring(option) + L" " + Quoted(text) +
            L" is not a count of bytes (decimal digits, optionally followed by K, M or G)";
  }
  return v;
}

// "N of M blocks (the first: block i)"
std::wstring Differing(std::uint64_t count, std::uint64_t total, const wchar_t* what, std::uint64_t first) {
  // Example: Differing(3, 10, L"blocks", 2) gives "3 of 10 blocks (the first: 2)".
  return Decimal(count) + L" of " + Decimal(total) + L" " + what + L" (the first: " + Decimal(first) + L")";
}

}  // namespace

std::optional<std::uint64_t> ParseByteCount(const std::wstring& text) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  // Once v is already above kMaxMappedLength, the next digit returns nothing before multiplying.
  // This stops a long run of digits from growing v without bound.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (v > kMaxMappedLength) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  // Text that does not start with a digit is rejected, including empty text and "K" alone.
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    // The unit must be the single last character, so "4KB" and "4 K" are rejected.
    if (i + 1 != text.size()) return std::nullopt;
    unsigned shift = 0;
    switch (std::towupper(static_cast<std::wint_t>(text[i]))) {
      case L'K': shift = 10; break;
      case L'M': shift = 20; break;
      case L'G': shift = 30; break;
      default: return std::nullopt;
    }
    // The limit is checked against the maximum shifted down, before v is shifted up. For example,
    // "2m" gives 2 << 20 = 2097152.
    if (v > (kMaxMappedLength >> shift)) return std::nullopt;
    v <<= shift;
  }
  // This also rejects "0" and "0K".
  if (v == 0 || v > kMaxMappedLength) return std::nullopt;
  return v;
}

// Uses the largest unit that divides the count exactly. 4194304 gives "4 MiB" and 3072 gives "3
// KiB". 1536 is not a whole number of KiB, so it gives "1536 bytes". The bytes != 0 test makes
// zero give "0 bytes" rather than "0 GiB".
std::wstring ByteCountText(std::uint64_t bytes) {
  const struct {
    unsigned shift;
    const wchar_t* unit;
  } units[] = {{30, L" GiB"}, {20, L" MiB"}, {10, L" KiB"}};
  for (const auto& u : units) {
    if (bytes != 0 && bytes % (std::uint64_t{1} << u.shift) == 0) return Decimal(bytes >> u.shift) + u.unit;
  }
  return Decimal(bytes) + L" bytes";
}

std::optional<BlockMapSettings> ReadBlockMapSettings(const std::optional<std::wstring>& minSize,
                                                     const std::optional<std::wstring>& blockSize,
                                                     const std::optional<std::wstring>& subBlockSize, bool none,
                                                     std::wstring& error) {
  BlockMapSettings s;
  // With --no-block-maps, giving any size option is an error, even one that would parse. The other
  // fields keep their defaults.
  if (none) {
    const std::pair<const wchar_t*, const std::optional<std::wstring>*> given[] = {
        {L"--block-map-min", &minSize}, {L"--block-size", &blockSize}, {L"--sub-block-size", &subBlockSize}};
    for (const auto& [option, value] : given) {
      if (value->has_value()) {
        error = L"--no-block-maps writes no map: " + std::wstring(option) + L" cannot be given with it";
        return std::nullopt;
      }
    }
    s.enabled = false;
    return s;
  }
  if (minSize) {
    const std::optional<std::uint64_t> v = OptionCount(L"--block-map-min", *minSize, error);
    if (!v) return std::nullopt;
    if (*v < kLeastBlockMapMin) {
      error = L"--block-map-min " + *minSize + L" is below " + ByteCountText(kLeastBlockMapMin) +
              L": the program asks for the block map of no file smaller than that (--no-block-maps writes none)";
      return std::nullopt;
    }
    // Options left out keep the defaults of BlockMapSettings.
    s.minSize = *v;
  }
  if (blockSize) {
    const std::optional<std::uint64_t> v = OptionCount(L"--block-size", *blockSize, error);
    if (!v) return std::nullopt;
    if (!PowerOfTwo(*v) || *v < kMinBlockSize || *v > kMaxBlockSize) {
      error = L"--block-size " + *blockSize + L" is not a power of two from " + ByteCountText(kMinBlockSize) +
              L" to " + ByteCountText(kMaxBlockSize);
      return std::nullopt;
    }
    s.blockSize = static_cast<std::uint32_t>(*v);
  }
  // The block size is read first, so this check uses the given block size, or the default when
  // none was given.
  if (subBlockSize) {
    const std::optional<std::uint64_t> v = OptionCount(L"--sub-block-size", *subBlockSize, error);
    if (!v) return std::nullopt;
    if (!PowerOfTwo(*v) || *v < kMinSubBlockSize || *v > s.blockSize) {
      error = L"--sub-block-size " + *subBlockSize + L" is not a power of two from " +
              ByteCountText(kMinSubBlockSize) + L" to the block size (" + ByteCountText(s.blockSize) + L")";
      return std::nullopt;
    }
    s.subBlockSize = static_cast<std::uint32_t>(*v);
  } else if (s.subBlockSize > s.blockSize) {
    s.subBlockSize = s.blockSize;  // a block size below the default sub-block size
  }
  return s;
}

std::vector<std::wstring> CompareBlockMaps(const std::wstring& name, const BlockMap& found, const BlockMap& actual) {
  std::vector<std::wstring> problems;
  const std::wstring head = L"block map: " + name + L" ";
  // The length is checked before the MD5, so a problem list holds at most those two lines before
  // any per-block line.
  if (found.header.fileLength != actual.header.fileLength) {
    problems.push_back(head + L"describes " + Decimal(found.header.fileLength) + L" bytes, the file has " +
                       Decimal(actual.header.fileLength));
  }
  if (found.header.md5 != actual.header.md5) {
    problems.push_back(head + L"names the MD5 " + Utf8ToWideLossy(found.header.md5) + L", the file's is " +
                       Utf8ToWideLossy(actual.header.md5));
  }
  // Blocks of another file length are other blocks: compared only when the lengths agree.
  if (!problems.empty() && found.header.fileLength != actual.header.fileLength) return problems;
  std::uint64_t blocks = 0, firstBlock = 0;
  // Each loop compares only up to the shorter of the two lists. Post-incrementing the count
  // records the index of the first mismatch only. The totals in the message are the sizes of
  // `found`.
  for (std::size_t i = 0; i < found.blocks.size() && i < actual.blocks.size(); ++i) {
    if (found.blocks[i] == actual.blocks[i]) continue;
    if (blocks++ == 0) firstBlock = i;
  }
  std::uint64_t subs = 0, firstSub = 0;
  for (std::size_t j = 0; j < found.subBlocks.size() && j < actual.subBlocks.size(); ++j) {
    if (found.subBlocks[j] == actual.subBlocks[j]) continue;
    if (subs++ == 0) firstSub = j;
  }
  std::uint64_t checkpoints = 0, firstCheckpoint = 0;
  for (std::size_t k = 0; k < found.checkpoints.size() && k < actual.checkpoints.size(); ++k) {
    if (found.checkpoints[k] == actual.checkpoints[k]) continue;
    if (checkpoints++ == 0) firstCheckpoint = k;
  }
  // All differing kinds go into one line joined by " and ". For example: "block map: name 3 of 10
  // blocks (the first: 2) do not match the file".
  if (blocks != 0 || subs != 0 || checkpoints != 0) {
    std::vector<std::wstring> parts;
    if (blocks != 0) parts.push_back(Differing(blocks, found.blocks.size(), L"blocks", firstBlock));
    if (subs != 0) parts.push_back(Differing(subs, found.subBlocks.size(), L"sub-blocks", firstSub));
    if (checkpoints != 0) {
      parts.push_back(Differing(checkpoints, found.checkpoints.size(), L"MD5 checkpoints", firstCheckpoint));
    }
    std::wstring line = head;
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? L"" : L" and ") + parts[i];
    problems.push_back(line + L" do not match the file");
  }
  return problems;
}

}  // namespace cv
