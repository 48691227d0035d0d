// A file's stamp on Windows: size, last-write time and change time from
// NtQueryFullAttributesFile, which reads them from the folder's index without
// opening the file (so a file held open without sharing is stamped too).
// GetFileAttributesExW gives no change time.
#include <windows.h>

#include <vector>

#include "platform/fs.h"

namespace cv {

namespace {

// The native structures of the call (winternl.h and the DDK spell them
// differently across SDKs; their layout is fixed).
struct NativeUnicodeString {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};

struct NativeObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NativeUnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

struct NetworkOpenInformation {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};

constexpr ULONG kObjCaseInsensitive = 0x40;

using QueryFullAttributes = LONG(NTAPI*)(NativeObjectAttributes*, NetworkOpenInformation*);

QueryFullAttributes LoadQuery() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<QueryFullAttributes>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryFullAttributesFile")));
}

// The native name of a path: its full form behind "\??\" ("\??\UNC\" for
// a share).
std::wstring NativePath(const std::wstring& path) {
  DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  std::vector<wchar_t> buf(need + 1);
  const DWORD got = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (got == 0 || got >= buf.size()) return {};
  std::wstring full(buf.data(), got);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::wstring& path) {
  // ntdll's export, looked up once; without it no stamp can be trusted and
  // every file is read.
  static const QueryFullAttributes query = LoadQuery();
  if (path.empty() || query == nullptr) return std::nullopt;
  std::wstring native = NativePath(path);
  if (native.empty() || native.size() * sizeof(wchar_t) > 0xFFFE) return std::nullopt;
  NativeUnicodeString name{static_cast<USHORT>(native.size() * sizeof(wchar_t)),
                           static_cast<USHORT>(native.size() * sizeof(wchar_t)), native.data()};
  NativeObjectAttributes attrs{sizeof(NativeObjectAttributes), nullptr, &name, kObjCaseInsensitive, nullptr, nullptr};
  NetworkOpenInformation info{};
  if (query(&attrs, &info) < 0) return std::nullopt;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  // A file system that keeps no change time reports 0: such a stamp could
  // not see a rewrite that keeps the size and last-write time.
  if (info.ChangeTime.QuadPart == 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
  s.writeTime = info.LastWriteTime.QuadPart;
  s.changeTime = info.ChangeTime.QuadPart;
  return s;
}

}  // namespace cv
