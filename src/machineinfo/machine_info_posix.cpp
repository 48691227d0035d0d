// Native builds have no machine-information library: reports go nowhere and
// the process ends with exit code 0. Tests install a recording host instead.
#include <cstdlib>
#include <thread>

#include "machineinfo/machine_info.h"

namespace cv {
namespace {

class NativeMachineInfoHost final : public IMachineInfoHost {
 public:
  void SendMachineInfo(const std::wstring&) override {}
  void Wait(unsigned milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void EndProcess() override { std::_Exit(0); }
};

}  // namespace

IMachineInfoHost& PlatformMachineInfoHost() {
  static NativeMachineInfoHost host;
  return host;
}

}  // namespace cv
