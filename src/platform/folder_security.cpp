/*
 * Builds the game folder's owner and DACL as data and writes such a description as protected SDDL
 * text. It also judges whether a described folder lets anyone but the system and the
 * administrators change it. Well-known SIDs are written with their SDDL aliases, full access as FA
 * and other masks in hex.
 */
#include "platform/folder_security.h"

#include <cstdio>

namespace cv {

namespace {

// Rights that change a file or folder, or who may: write data, append or
// add a folder, extended attributes, delete a child, attributes, delete,
// change the DACL, take ownership, and the generic write and all.
constexpr std::uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 | 0x00010000 |
                                       0x00040000 | 0x00080000 | 0x10000000 | 0x40000000;

// True only for the system and administrators SIDs, compared as exact strings.
bool Trusted(const std::wstring& sid) { return sid == kSystemSid || sid == kAdministratorsSid; }

std::wstring SidText(const std::wstring& sid) {
  if (sid == kSystemSid) return L"SY";
  if (sid == kAdministratorsSid) return L"BA";
  if (sid == kUsersSid) return L"BU";
  return sid;
}

// Flags appear in a fixed order, so kObjectInherit | kContainerInherit gives "OICI"; other bits
// are dropped.
std::wstring FlagText(std::uint8_t flags) {
  std::wstring text;
  if (flags & kObjectInherit) text += L"OI";
  if (flags & kContainerInherit) text += L"CI";
  if (flags & kNoPropagateInherit) text += L"NP";
  if (flags & kInheritOnly) text += L"IO";
  if (flags & kInherited) text += L"ID";
  return text;
}

std::wstring MaskText(std::uint32_t mask) {
  if (mask == kFileAllAccess) return L"FA";
  wchar_t text[16];
  // For example, kFileReadAndExecute is written as "0x1200a9".
  std::swprintf(text, sizeof text / sizeof text[0], L"0x%x", static_cast<unsigned>(mask));
  return text;
}

}  // namespace

FolderAccess GameFolderAccess() {
  // Both inherit flags, so files and subfolders below receive every entry.
  constexpr std::uint8_t kBelow = kObjectInherit | kContainerInherit;
  FolderAccess a;
  a.owner = kAdministratorsSid;
  a.dacl = std::vector<AccessEntry>{
      {AccessEntry::Kind::Allow, kSystemSid, kFileAllAccess, kBelow},
      {AccessEntry::Kind::Allow, kAdministratorsSid, kFileAllAccess, kBelow},
      {AccessEntry::Kind::Allow, kUsersSid, kFileReadAndExecute, kBelow},
  };
  return a;
}

std::wstring ProtectedSddl(const FolderAccess& access, bool withOwner) {
  std::wstring text;
  // An empty owner is left out even when the owner is asked for.
  if (withOwner && !access.owner.empty()) text += L"O:" + SidText(access.owner);
  text += L"D:P";
  // A NULL DACL is written as NO_ACCESS_CONTROL, not as an empty entry list, which would grant
  // nobody anything.
  if (!access.dacl) return text + L"NO_ACCESS_CONTROL";
  for (const AccessEntry& e : *access.dacl) {
    // An Other entry has no trustee to write, so it is skipped.
    if (e.kind == AccessEntry::Kind::Other) continue;
    text += e.kind == AccessEntry::Kind::Allow ? L"(A;" : L"(D;";
    text += FlagText(e.flags) + L";" + MaskText(e.mask) + L";;;" + SidText(e.sid) + L")";
  }
  return text;
}

bool LetsOthersWrite(const FolderAccess& access) {
  // An empty owner fails this test and so counts as someone else.
  if (!Trusted(access.owner)) return true;
  if (!access.dacl) return true;
  for (const AccessEntry& e : *access.dacl) {
    // Deny entries and entries with no write right give nobody a write right, so they are passed
    // over.
    if (e.kind == AccessEntry::Kind::Deny || (e.mask & kWriteRights) == 0) continue;
    if (e.kind == AccessEntry::Kind::Other || !Trusted(e.sid)) return true;
  }
  return false;
}

}  // namespace cv
