// The Win32 services: registry, drives, shell, processes, manifests.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "app/services_win.h"
#include "download/manifest_fetch.h"
#include "download/http_transport.h"
#include "platform/folder_security_win.h"
#include "platform/stop_token.h"
#include "platform/win_handle.h"
#include "workflow/ui_texts.h"

namespace cv {
namespace {

constexpr wchar_t kFolderKey[] = L"SOFTWARE\\Kestrom\\CV\\Download";
constexpr REGSAM kKeyAccess = KEY_READ | KEY_WRITE;  // 0x2001F

// Why a file could not be opened to be held.
FileFault HoldFault(DWORD code, const std::wstring& path) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return FileFault::InUse;
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileFault::Folder;
  return FileFault::Other;
}

class HeldFile final : public IHeldFile {
 public:
  HeldFile(UniqueFileHandle file, std::wstring path) : m_file(std::move(file)), m_path(std::move(path)) {}

  std::optional<std::size_t> Read(unsigned char* buffer, std::size_t size) override {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    DWORD got = 0;
    if (!::ReadFile(m_file.Get(), buffer, ask, &got, nullptr)) return std::nullopt;
    return got;
  }

  bool StartProgram(const std::wstring& commandLine) override {
    // The program is named apart from the command line: the system starts
    // exactly the held file, without appending ".exe" to a name that has
    // no extension or searching for it elsewhere.
    std::wstring writable = commandLine;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(m_path.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return false;
    UniqueKernelHandle thread(pi.hThread);
    UniqueKernelHandle process(pi.hProcess);
    return true;
  }

 private:
  UniqueFileHandle m_file;
  const std::wstring m_path;
};

class Win32Services final : public ISystemServices {
 public:
  std::optional<std::wstring> ReadSavedFolder(const std::wstring& valueName) override {
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFolderKey, 0, kKeyAccess, &raw) != ERROR_SUCCESS) return std::nullopt;
    UniqueRegKey key(raw);
    // A buffer of 260 characters, read whole: a folder of 259 characters and
    // its terminator fill it.
    constexpr DWORD kChars = 260;
    wchar_t buffer[kChars] = {};
    DWORD type = 0;
    DWORD bytes = kChars * sizeof(wchar_t);
    LSTATUS rc = ::RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                    &bytes);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::wstring();
    const DWORD got = bytes / sizeof(wchar_t);
    std::wstring value(buffer, got < kChars ? got : kChars);
    value = value.substr(0, value.find(L'\0'));
    // 260 characters leave no room for the terminator: too long.
    if (value.size() >= kChars) return std::wstring();
    return value;
  }

  void WriteSavedFolder(const std::wstring& valueName, const std::wstring& value) override {
    HKEY raw = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFolderKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kKeyAccess, nullptr,
                          &raw, nullptr) != ERROR_SUCCESS)
      return;
    UniqueRegKey key(raw);
    ::RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  std::vector<std::wstring> DriveRoots() override {
    wchar_t buffer[261] = {};
    DWORD n = ::GetLogicalDriveStringsW(260, buffer);
    std::vector<std::wstring> roots;
    if (n == 0 || n > 260) return roots;
    for (const wchar_t* p = buffer; *p; p += wcslen(p) + 1) roots.emplace_back(p);
    return roots;
  }

  bool IsFixedDrive(const std::wstring& root) override { return ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED; }

  std::optional<std::uint64_t> FreeBytes(const std::wstring& path) override {
    ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
    return totalFree.QuadPart;
  }

  void CreateFolderWithParents(const std::wstring& path) override {
    // Without its trailing separators: an empty folder name gives a drive
    // root followed by two backslashes, which some shells never finish
    // creating. A drive root itself needs nothing.
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    if (p.size() <= 2) return;
    ::SHCreateDirectoryExW(nullptr, p.c_str(), nullptr);
  }

  void CreateGameFolder(const std::wstring& path) override {
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    if (p.size() <= 2 || PathExists(p)) return;
    // The parents as the shell makes them (they inherit what their drive
    // gives); the game folder itself never inherits.
    const std::size_t slash = p.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 2) {
      const std::wstring parent = p.substr(0, slash);
      if (!PathExists(parent)) ::SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
    }
    CreateProtectedFolder(p);
  }

  FolderProtection ProtectGameFolder(const std::wstring& path) override { return ProtectFolder(path); }

  FileFault RemoveFile(const std::wstring& path) override { return RemoveOneFile(path); }

  FileFault RenameFile(const std::wstring& from, const std::wstring& to) override {
    return RenameOneFile(from, to);
  }

  bool CopyOneFile(const std::wstring& from, const std::wstring& to) override {
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
  }

  bool FetchToFile(const std::wstring& url, const std::wstring& path, const RetryWait& wait) override {
    // Through WinINet like the downloader: the status is checked (the URL
    // moniker saves an error page and reports success) and a stalled
    // connection ends at the transport's receive time-out.
    return FetchManifest(*MakeHttpTransport(), url, path, kManifestFetchMs, wait);
  }

  std::unique_ptr<IHttpTransport> MakeTransport() override { return MakeHttpTransport(); }

  void OpenInBrowser(const std::wstring& url) override {
    ::ShellExecuteW(nullptr, L"open", L"iexplore.exe", url.c_str(), nullptr, SW_SHOWMAXIMIZED);
  }

  void OpenFolder(const std::wstring& path) override {
    ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
  }

  FileHold HoldFile(const std::wstring& path) override {
    // Only reading is shared; the link itself is opened, never its target.
    UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return FileHold{nullptr, HoldFault(::GetLastError(), path)};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.Get(), &info)) return FileHold{nullptr, FileFault::Other};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileHold{nullptr, FileFault::Folder};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileHold{nullptr, FileFault::Other};
    return FileHold{std::make_unique<HeldFile>(std::move(file), path), FileFault::None};
  }

  std::optional<std::wstring> BrowseForFolder() override {
    BROWSEINFOW bi{};
    bi.lpszTitle = kChooseFolderTitle;
    bi.ulFlags = 0x53;  // BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_EDITBOX | BIF_NEWDIALOGSTYLE
    PIDLIST_ABSOLUTE item = ::SHBrowseForFolderW(&bi);
    if (!item) return std::nullopt;
    wchar_t path[MAX_PATH] = {};
    const BOOL ok = ::SHGetPathFromIDListW(item, path);
    ::CoTaskMemFree(item);
    if (!ok || path[0] == L'\0') return std::nullopt;
    return std::wstring(path);
  }

  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }
  bool SleepUnlessStopped(unsigned milliseconds, const StopToken& stop) override { return stop.WaitFor(milliseconds); }
  std::uint32_t TickCount() override { return ::GetTickCount(); }
  std::uint64_t UnixTime() override {
    FILETIME ft{};
    ::GetSystemTimeAsFileTime(&ft);
    // 100-ns intervals since 1601-01-01 UTC; 1970 is 11644473600 s later.
    const std::uint64_t intervals = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    const std::uint64_t seconds = intervals / 10000000u;
    constexpr std::uint64_t kUnixEpoch = 11644473600u;
    return seconds > kUnixEpoch ? seconds - kUnixEpoch : 0;
  }
};

}  // namespace

ISystemServices& Win32SystemServices() {
  static Win32Services services;
  return services;
}

}  // namespace cv
