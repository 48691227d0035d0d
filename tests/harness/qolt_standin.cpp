// Stand-in for the publisher's machine-information library, for tests only
// (never shipped). Each call of GetAndSendMachineInfo appends one line to the
// file named by the environment variable CV_QOLT_LOG:
//   <info file>\t<version>\t<status>\t<a4>\t<a5>\t<a6>\n   (UTF-8)
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* s) {
  if (!s) return "(null)";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) int __stdcall GetAndSendMachineInfo(const wchar_t* infoFile,
                                                                      const wchar_t* version,
                                                                      const wchar_t* status, int a4,
                                                                      int a5, int a6) {
  wchar_t logPath[1024];
  DWORD n = ::GetEnvironmentVariableW(L"CV_QOLT_LOG", logPath, 1024);
  if (n == 0 || n >= 1024) return 0;
  std::string line = Utf8(infoFile) + "\t" + Utf8(version) + "\t" + Utf8(status) + "\t" +
                     std::to_string(a4) + "\t" + std::to_string(a5) + "\t" + std::to_string(a6) + "\n";
  HANDLE f = ::CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  ::WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(f);
  return 1;
}
