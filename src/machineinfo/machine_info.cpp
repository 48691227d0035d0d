/*
 * Each letter is appended through the shared string's Update; ExitReport appends C before reading
 * the log, so that letter goes out in the same report.
 */
#include "machineinfo/machine_info.h"

namespace cv {

void StatusLog::Log(wchar_t letter) {
  m_letters.Update([letter](std::wstring& log) { log.push_back(letter); });
}

void StatusLog::Report(const std::wstring& status) { Host().SendMachineInfo(status); }

void StatusLog::ExitReport(bool everyFileInPlace) {
  if (!everyFileInPlace) Log(L'C');
  const std::wstring log = m_letters.Get();
  IMachineInfoHost& host = Host();
  if (!log.empty()) host.SendMachineInfo(log);
  host.Wait(2000);
  host.EndProcess();
}

}  // namespace cv
