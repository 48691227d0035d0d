/*
 * Loads and saves a download folder's digest record. Load reads the file whole, checks the first
 * line and the closing "end" line, whose MD5 must match every byte before it, then parses each
 * line into an Item keyed by relative path; any fault gives an empty record. Find, Set and Forget
 * work on that map in memory. Save writes the map in path order, adds the end line over what it
 * wrote, and puts it in place through a temporary file and a rename.
 */
#include "workflow/digest_record.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "hash/md5.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// The form is described in digest_record.h.
constexpr std::string_view kFirstLine = "cvdigest 2\n";
constexpr std::string_view kEnd = "end ";
// Far more than any record of a 1,000-file manifest.
constexpr std::size_t kMaxRecordBytes = 16u * 1024u * 1024u;

// The same digest text is written by Save and checked by Load, so both must cover exactly the
// bytes before the end line.
std::string DigestOf(std::string_view bytes) {
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, bytes.data(), bytes.size());
  return Md5FinalHex(ctx);
}

// Only the two times may take a sign. Digits are capped at INT64_MAX, so the negation always fits:
// "-5" gives -5, while "-9223372036854775808" fails.
std::optional<std::int64_t> ParseInteger(std::string_view s, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.size() > 19) return std::nullopt;
  const std::optional<std::uint64_t> v = ParseDecimal(s, static_cast<std::uint64_t>(INT64_MAX));
  if (!v) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

// Takes the text up to the next space off the front of `s`.
std::string_view TakeField(std::string_view& s) {
  const std::size_t space = s.find(' ');
  if (space == std::string_view::npos) {
    std::string_view all = s;
    s = {};
    return all;
  }
  std::string_view f = s.substr(0, space);
  s.remove_prefix(space + 1);
  return f;
}

}  // namespace

DigestRecord DigestRecord::Load(const std::wstring& dir) {
  DigestRecord record;
  // Reading one byte past the limit tells a file longer than kMaxRecordBytes apart from one
  // exactly that long.
  std::optional<std::string> text = ReadFileHead(dir + kDigestRecordName, kMaxRecordBytes + 1);
  if (!text || text->size() > kMaxRecordBytes) return {};
  std::string_view all = *text;
  if (all.substr(0, kFirstLine.size()) != kFirstLine) return {};
  // The last line carries the digest of everything before it.
  if (all.empty() || all.back() != '\n') return {};
  // Searching from size()-2 skips the final newline and finds the newline that ends the body. For
  // "cvdigest 2\nend X\n": endAt is 10, body is "cvdigest 2\n", last is "end X".
  const std::size_t endAt = all.rfind('\n', all.size() - 2);
  if (endAt == std::string_view::npos) return {};
  const std::string_view body = all.substr(0, endAt + 1);
  const std::string_view last = all.substr(endAt + 1, all.size() - endAt - 2);
  if (last.substr(0, kEnd.size()) != kEnd || last.substr(kEnd.size()) != DigestOf(body)) return {};

  std::string_view rest = body.substr(kFirstLine.size());
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The body always ends in '\n', so each find succeeds and nl + 1 never wraps.
    rest.remove_prefix(nl + 1);
    const std::string_view digest = TakeField(line);
    const auto size = ParseInteger(TakeField(line), false);
    const auto time = ParseInteger(TakeField(line), true);
    const auto change = ParseInteger(TakeField(line), true);
    // What remains after four fields is the path, spaces included; an empty path makes the whole
    // record invalid.
    if (!IsDigestText(digest) || !size || !time || !change || line.empty()) return {};
    std::optional<std::wstring> rel = Utf8ToWide(line);
    if (!rel) return {};
    Item item;
    item.stamp.size = static_cast<std::uint64_t>(*size);
    item.stamp.writeTime = *time;
    item.stamp.changeTime = *change;
    item.digest = std::string(digest);
    // When a path appears twice, the later line wins.
    record.m_items[*rel] = std::move(item);
  }
  return record;
}

std::optional<std::string> DigestRecord::Find(const std::wstring& rel, const FileStamp& stamp) const {
  const auto it = m_items.find(rel);
  if (it == m_items.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.digest;
}

void DigestRecord::Set(const std::wstring& rel, const FileStamp& stamp, const std::string& digestText) {
  // Entries that Load could not read back are dropped without notice: a bad digest, an empty path,
  // or a path containing a newline.
  if (!IsDigestText(digestText) || rel.empty() || rel.find(L'\n') != std::wstring::npos) return;
  m_items[rel] = Item{stamp, digestText};
}

bool DigestRecord::Forget(const std::wstring& rel) { return m_items.erase(rel) != 0; }

bool DigestRecord::Save(const std::wstring& dir) const {
  std::string text(kFirstLine);
  for (const auto& [rel, item] : m_items) {
    text += item.digest;
    text += ' ';
    text += std::to_string(item.stamp.size);
    text += ' ';
    text += std::to_string(item.stamp.writeTime);
    text += ' ';
    text += std::to_string(item.stamp.changeTime);
    text += ' ';
    text += WideToUtf8(rel);
    text += '\n';
  }
  text += std::string(kEnd) + DigestOf(text) + "\n";

  const std::wstring final = dir + kDigestRecordName;
  const std::wstring temp = final + L".tmp";
  // Only files are ever removed here, never a folder of that name.
  if (WriteWholeFile(temp, text) != FileFault::None) {
    RemoveOneFile(temp);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(ToFsPath(temp), ToFsPath(final), ec);
  if (ec) {
    RemoveOneFile(temp);
    return false;
  }
  return true;
}

}  // namespace cv
