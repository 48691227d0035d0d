// Reads the processor identifier and the BIOS serial number through WMI.
#pragma once

#include <string>

#include <wbemidl.h>

#include "platform/com_ptr.h"

namespace cv {

class CQueryHardInfo {
 public:
  CQueryHardInfo() = default;
  ~CQueryHardInfo();

  CQueryHardInfo(const CQueryHardInfo&) = delete;
  CQueryHardInfo& operator=(const CQueryHardInfo&) = delete;

  // Starts COM on this thread and connects to ROOT\CIMV2.
  bool ConnectWmi();

  // Empty on any failure, or when the property holds no value.
  std::wstring GetProcessorId();
  std::wstring GetBiosSerial();

 private:
  std::wstring QueryFirst(const wchar_t* query, const wchar_t* property);

  ComPtr<IWbemLocator> m_pLocator;
  ComPtr<IWbemServices> m_pServices;
  bool m_bConnected = false;  // ConnectWmi succeeded
  bool m_bComStarted = false;  // CoInitializeEx succeeded and is not yet undone
};

}  // namespace cv
