#include "machineinfo/machine_info.h"

#include <atomic>


namespace cv {

SharedWString g_statusLog;

namespace {
std::atomic<IMachineInfoHost*> g_hostOverride{nullptr};
}  // namespace

IMachineInfoHost& PlatformMachineInfoHost();  // machine_info_win.cpp / _posix.cpp

IMachineInfoHost& MachineInfoHost() {
  IMachineInfoHost* h = g_hostOverride.load();
  return h ? *h : PlatformMachineInfoHost();
}

void SetMachineInfoHost(IMachineInfoHost* host) { g_hostOverride.store(host); }

void LogStatus(wchar_t letter) {
  g_statusLog.Update([letter](std::wstring& log) { log.push_back(letter); });
}

void ReportStatus(const std::wstring& status) { MachineInfoHost().SendMachineInfo(status); }

void ExitReport(bool everyFileInPlace) {
  if (!everyFileInPlace) LogStatus(L'C');
  const std::wstring log = g_statusLog.Get();
  IMachineInfoHost& host = MachineInfoHost();
  if (!log.empty()) host.SendMachineInfo(log);
  host.Wait(2000);
  host.EndProcess();
}

}  // namespace cv
