// Binding of the publisher's machine-information library, the status log and
// the exit routine.
//
// The status log holds one letter per user-visible event:
//   S/B download started (B: restarted by itself), P/R pause/resume,
//   K service page, E failed transfer, D all files in place,
//   I installer launched, C program ended before the download was complete.
#pragma once

#include <atomic>
#include <string>

#include "platform/shared_value.h"

namespace cv {

// What lies outside the process: the library call, the wait and the end of
// the process. The Win32 binding is the default; tests install a recorder.
class IMachineInfoHost {
 public:
  virtual ~IMachineInfoHost() = default;
  // Calls GetAndSendMachineInfo with the status text; silently does nothing
  // when the library or its export is missing.
  virtual void SendMachineInfo(const std::wstring& status) = 0;
  virtual void Wait(unsigned milliseconds) = 0;
  // Ends the process with exit code 0; a test host records it and returns.
  virtual void EndProcess() = 0;
};

// The platform's own binding (Win32: the library beside the program).
IMachineInfoHost& PlatformMachineInfoHost();

// The status log of one run of the program and the host it reports to.
// Every thread may log; the host is set before any worker starts (a test may
// swap it between steps).
class StatusLog {
 public:
  explicit StatusLog(IMachineInfoHost& host) : m_host(&host) {}

  IMachineInfoHost& Host() const { return *m_host.load(); }
  void SetHost(IMachineInfoHost& host) { m_host.store(&host); }

  // Appends one event letter to the status log.
  void Log(wchar_t letter);
  // Sends one status text to the library on the calling thread.
  void Report(const std::wstring& status);
  // Ends the program: appends "C" unless every file is in place, reports the
  // whole status log when it is not empty, waits 2,000 ms and ends the process
  // with exit code 0. Called on the user-interface thread only. With the
  // platform's host it never returns; callers do nothing more after it.
  void ExitReport(bool everyFileInPlace);

  // The letters logged so far.
  std::wstring Get() const { return m_letters.Get(); }
  void Set(const std::wstring& letters) { m_letters.Set(letters); }
  void Clear() { m_letters.Clear(); }

 private:
  std::atomic<IMachineInfoHost*> m_host;
  SharedWString m_letters;
};

}  // namespace cv
