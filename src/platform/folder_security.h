// Who may change the game's folder. The program runs as administrator on a
// PC that others use too, and starts the installer it places there: a
// folder that anyone else may write would let them have their program
// started with administrator rights. So the folder the program makes for
// the game carries its own, protected DACL (nothing inherited from the
// drive's root, whose "Authenticated Users: Modify" would let any user in):
// the system and the administrators may do everything, the users may read
// and run, and everything below inherits it.
//
// The descriptor is described here as data and as SDDL text; reading and
// setting it on a folder is the Win32 part (folder_security_win.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv {

// Well-known SIDs in their string form.
inline constexpr const wchar_t* kSystemSid = L"S-1-5-18";
inline constexpr const wchar_t* kAdministratorsSid = L"S-1-5-32-544";
inline constexpr const wchar_t* kUsersSid = L"S-1-5-32-545";

// Access rights of files and folders (winnt.h values).
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileReadAndExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
// ACE flags (winnt.h values).
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

// One entry of a DACL.
struct AccessEntry {
  enum class Kind {
    Allow,  // ACCESS_ALLOWED_ACE
    Deny,   // ACCESS_DENIED_ACE
    Other,  // any other type (object, callback, ...): its trustee is not read
  } kind = Kind::Allow;
  std::wstring sid;  // the trustee, "S-1-..." (empty for Other)
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;
  bool operator==(const AccessEntry&) const = default;
};

// The owner and DACL of a folder.
struct FolderAccess {
  std::wstring owner;  // "S-1-..."; empty when not known
  // Nothing: a NULL DACL, which grants everyone everything.
  std::optional<std::vector<AccessEntry>> dacl;
  bool operator==(const FolderAccess&) const = default;
};

// The game folder's owner (the administrators) and entries.
FolderAccess GameFolderAccess();

// SDDL text of a protected DACL with these entries (Allow and Deny only),
// with the owner first when `withOwner`: the form
// ConvertStringSecurityDescriptorToSecurityDescriptorW reads. Well-known
// trustees by their SDDL aliases, full access as "FA", other masks in hex.
std::wstring ProtectedSddl(const FolderAccess& access, bool withOwner);

// Whether anyone but the system and the administrators may change the
// folder or anything below it: an owner that is someone else (an owner may
// always rewrite the DACL), a NULL DACL, or an entry that allows someone
// else a right to write, delete or change permissions, inherit-only entries
// included (they give those rights to what is below). Deny entries are not
// weighed (without them the answer can only be more careful), and an entry
// whose trustee is not read counts as someone else.
bool LetsOthersWrite(const FolderAccess& access);

// What became of a game folder's security when the check asked for it.
enum class FolderProtection {
  Kept,      // only the system and the administrators could change it already
  Replaced,  // others could; it now has the game folder's DACL
  Failed,    // others could, and the DACL could not be set or did not hold
             // (a file system that keeps none, no right to change it)
};

}  // namespace cv
