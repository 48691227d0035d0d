// Win32 binding of Qolt.dll, loaded by its bare name at every report.
#include <windows.h>

#include "machineinfo/machine_info.h"

namespace cv {
namespace {

// Six 32-bit arguments, removed from the stack by the callee.
using GetAndSendMachineInfoFn = int(__stdcall*)(const wchar_t* infoFile, const wchar_t* version,
                                                const wchar_t* status, int a4, int a5, int a6);

class Win32MachineInfoHost final : public IMachineInfoHost {
 public:
  void SendMachineInfo(const std::wstring& status) override {
    // The module is never freed: the library may keep threads of its own.
    HMODULE module = ::LoadLibraryW(L"Qolt.dll");
    if (!module) return;
    auto fn = reinterpret_cast<GetAndSendMachineInfoFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "GetAndSendMachineInfo")));
    if (!fn) return;
    fn(L".//sysinfo.ini", L"1.0.0", status.c_str(), 5, 10, 0);
  }
  void Wait(unsigned milliseconds) override { ::Sleep(milliseconds); }
  void EndProcess() override {
    ::TerminateProcess(::GetCurrentProcess(), 0);
    ::ExitProcess(0);  // not reached
  }
};

}  // namespace

IMachineInfoHost& PlatformMachineInfoHost() {
  static Win32MachineInfoHost host;
  return host;
}

}  // namespace cv
