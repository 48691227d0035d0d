#include "platform/folder_security_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/win_handle.h"

namespace cv {

namespace {

// Memory the security calls hand out, freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

std::wstring SidString(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return {};
  LPWSTR raw = nullptr;
  if (!::ConvertSidToStringSidW(sid, &raw)) return {};
  const LocalDescriptor owned(raw);
  return std::wstring(raw);
}

AccessEntry EntryOf(const ACE_HEADER* header) {
  AccessEntry e;
  e.flags = header->AceFlags;
  // Every ACE type keeps its mask right after the header.
  e.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
      e.kind = AccessEntry::Kind::Allow;
      break;
    case ACCESS_DENIED_ACE_TYPE:
      e.kind = AccessEntry::Kind::Deny;
      break;
    default:
      e.kind = AccessEntry::Kind::Other;
      return e;
  }
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(const_cast<ACE_HEADER*>(header));
  e.sid = SidString(reinterpret_cast<PSID>(&ace->SidStart));
  return e;
}

// The owner and DACL as data; `daclPresent` false means a NULL DACL.
std::optional<FolderAccess> AccessOf(PSID owner, BOOL daclPresent, PACL dacl) {
  FolderAccess a;
  a.owner = SidString(owner);
  if (!daclPresent || dacl == nullptr) return a;
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::nullopt;
    entries.push_back(EntryOf(static_cast<const ACE_HEADER*>(ace)));
  }
  a.dacl = std::move(entries);
  return a;
}

// The descriptor of an SDDL text; empty when the system does not read it.
LocalDescriptor DescriptorOf(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
  return LocalDescriptor(sd);
}

// Opens a folder itself, never what a link names.
UniqueFileHandle OpenFolderItself(const std::wstring& path, DWORD access) {
  return UniqueFileHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A folder, and not a reparse point.
bool IsPlainFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::optional<FolderAccess> ReadAccess(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  const LocalDescriptor owned(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = dacl != nullptr;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) present = (control & SE_DACL_PRESENT) != 0;
  return AccessOf(owner, present, dacl);
}

// Whether a reparse point lies anywhere below `folder` (ending without a
// separator); a folder that cannot be listed counts as one, since what it
// holds is not known.
bool AnyLinkBelow(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = folder + L"\\*";
  HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) return ::GetLastError() != ERROR_FILE_NOT_FOUND;
  struct FindCloser {
    HANDLE h;
    ~FindCloser() { ::FindClose(h); }
  } closer{raw};
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && AnyLinkBelow(folder + L"\\" + name)) return true;
  } while (::FindNextFileW(raw, &found));
  return ::GetLastError() != ERROR_NO_MORE_FILES;
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// Sets the game folder's owner and protected DACL on an open folder. A
// handle opened with MAXIMUM_ALLOWED makes SetSecurityInfo leave what is
// below as it is.
bool SetGameFolderAccess(HANDLE h) {
  const LocalDescriptor sd = DescriptorOf(ProtectedSddl(GameFolderAccess(), true));
  if (!sd) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present)
    return false;
  return ::SetSecurityInfo(h, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace

std::optional<FolderAccess> AccessOfSddl(const std::wstring& sddl) {
  const LocalDescriptor sd = DescriptorOf(sddl);
  if (!sd) return std::nullopt;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted))
    return std::nullopt;
  return AccessOf(owner, present, dacl);
}

std::optional<FolderAccess> ReadFolderAccess(const std::wstring& path) {
  const UniqueFileHandle h = OpenFolderItself(WithoutTrailingSeparators(path), READ_CONTROL);
  if (!h) return std::nullopt;
  return ReadAccess(h.Get());
}

bool CreateProtectedFolder(const std::wstring& path) {
  const LocalDescriptor sd = DescriptorOf(ProtectedSddl(GameFolderAccess(), false));
  if (!sd) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  return ::CreateDirectoryW(WithoutTrailingSeparators(path).c_str(), &sa) != FALSE;
}

FolderProtection ProtectFolder(const std::wstring& path) {
  const std::wstring folder = WithoutTrailingSeparators(path);
  {
    const UniqueFileHandle h = OpenFolderItself(folder, READ_CONTROL);
    if (!h || !IsPlainFolder(h.Get())) return FolderProtection::Failed;
    const std::optional<FolderAccess> now = ReadAccess(h.Get());
    if (now && !LetsOthersWrite(*now)) return FolderProtection::Kept;
  }
  const DWORD access = AnyLinkBelow(folder) ? MAXIMUM_ALLOWED : READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  const UniqueFileHandle h = OpenFolderItself(folder, access);
  // Checked again on this handle: the folder may have been swapped meanwhile.
  if (!h || !IsPlainFolder(h.Get()) || !SetGameFolderAccess(h.Get())) return FolderProtection::Failed;
  // A file system that keeps no DACL (FAT) may take it without complaint.
  const std::optional<FolderAccess> after = ReadAccess(h.Get());
  return after && !LetsOthersWrite(*after) ? FolderProtection::Replaced : FolderProtection::Failed;
}

}  // namespace cv
