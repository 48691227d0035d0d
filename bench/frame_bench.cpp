// What the translucent main window costs, on Windows or under Wine.
//
//   frame_bench [FRAMES] [IDLE_SECONDS]
//
// Frames: one 800 x 590 frame with the main window's ten controls composed in
// memory (ComposeFrame), median over FRAMES frames (default 300), against two
// references timed in the same loop on the same surface: GDI+ drawing the
// background picture alone, and a plain memset + copy of the surface.
//
// Idle: the process's CPU time (GetProcessTimes) while the shown window sits
// idle for IDLE_SECONDS (default 10) with its 100 ms timer running and its
// messages pumped: first composing only when something shown changed, then
// composing and presenting on every tick. Prints the ratio of the two.
//
// Needs the skins and dialog 9100 as resources (tests/win/ui_test.rc). Prints
// figures and ratios; asserts nothing.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <gdiplus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/main_layout.h"
#include "workflow/surface.h"
#include "ui/skin_image_win.h"
#include "ui/translucent_button_win.h"
#include "ui/translucent_dialog_win.h"
#include "ui/translucent_progress_bar_win.h"

namespace {

using namespace cv;

constexpr UINT kTemplate = 9100;  // the main window's controls (tests/win/ui_test.rc)
constexpr UINT kBackground = 151;
constexpr int kWidth = 800;
constexpr int kHeight = 590;

// The texts a downloading window shows, by control.
const wchar_t* BenchText(int id) {
  switch (id) {
    case kStatusLabel: return L"正在下载...";
    case kFolderLabel: return L"保存路径:D:\\Corvella极速下载\\";
    case kPercentLabel: return L"50%";
    default: return L"";
  }
}

class BenchDialog final : public CTranslucentDialog {
 public:
  BenchDialog() : CTranslucentDialog(kTemplate, kBackground, nullptr) {}

 protected:
  std::unique_ptr<CStandardDialog> CreateCompanionDialog() override { return nullptr; }

  void SetupControls() override {
    // The main window's own layout, showing a download in progress.
    std::size_t next = 0;
    auto place = [&](const ButtonLayout& p) {
      CTranslucentButton& button = m_buttons[next++];
      button.SubclassDlgItem(p.id, Hwnd());
      button.LoadStateImages(p.id == kStartButton ? kPausePictures : p.pictures);
      ::MoveWindow(button.Hwnd(), p.place.left, p.place.top, p.place.width, p.place.height, FALSE);
      if (p.textColor != 0) {
        button.SetTextFont(kLabelFontSize);
        button.SetTextColor(p.textColor);
      }
      ::SetWindowTextW(button.Hwnd(), BenchText(p.id));
      AttachControl(button);
    };
    for (const ButtonLayout& p : kLayoutBeforeBar) place(p);
    m_bar.SubclassDlgItem(kProgressBar, Hwnd());
    m_bar.SetImage(CTranslucentProgressBar::kTrackSlot, LoadSkinImage(kProgressTrackImage));
    m_bar.SetImage(CTranslucentProgressBar::kFillSlot, LoadSkinImage(kProgressFillImage));
    ::MoveWindow(m_bar.Hwnd(), kProgressBarPlace.left, kProgressBarPlace.top, kProgressBarPlace.width,
                 kProgressBarPlace.height, FALSE);
    m_bar.SetPos(50);
    AttachControl(m_bar);
    for (const ButtonLayout& p : kLayoutAfterBar) place(p);
  }

 private:
  CTranslucentButton m_buttons[9];
  CTranslucentProgressBar m_bar;
};

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// User plus kernel time of this process, in 100 ns units (whole numbers, so
// that a difference of two readings is exact).
std::uint64_t ProcessCpuTicks() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return ticks(kernel) + ticks(user);
}

// CPU time below this is not measurable: the process times advance in steps
// of the system's timer (about 15.6 ms on Windows).
constexpr std::uint64_t kMeasurableCpuTicks = 200000;  // 20 ms

// Runs the thread's messages for `seconds`, sleeping between them.
void PumpFor(double seconds) {
  const double end = Now() + seconds;
  MSG msg;
  for (double now = Now(); now < end; now = Now()) {
    const DWORD wait = static_cast<DWORD>((end - now) * 1000.0) + 1;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

struct IdleRun {
  std::uint64_t cpuTicks;
  std::uint64_t frames;
};

IdleRun MeasureIdle(BenchDialog& dialog, double seconds) {
  PumpFor(0.5);  // let whatever the previous phase left settle
  const std::uint64_t frames = dialog.FramesComposed();
  const std::uint64_t cpu = ProcessCpuTicks();
  PumpFor(seconds);
  return {ProcessCpuTicks() - cpu, dialog.FramesComposed() - frames};
}

int Run(int frameCount, double idleSeconds) {
  BenchDialog dialog;
  if (!dialog.Create()) {
    std::fprintf(stderr, "frame_bench: the dialog cannot be made (resources missing?)\n");
    return 1;
  }
  if (dialog.FrameWidth() != kWidth || dialog.FrameHeight() != kHeight) {
    std::fprintf(stderr, "frame_bench: background is %d x %d\n", dialog.FrameWidth(), dialog.FrameHeight());
    return 1;
  }
  ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 1, ::GetSystemMetrics(SM_CYSCREEN) - 1);
  PumpFor(0.5);

  // Frames, with both references timed in the same loop.
  const std::size_t pixels = static_cast<std::size_t>(kWidth) * kHeight;
  std::vector<std::uint32_t> surface(pixels), copy(pixels);
  SkinImage background = LoadSkinImage(kBackground);
  std::vector<double> composeTimes, backgroundTimes, copyTimes;
  for (int i = -10; i < frameCount; ++i) {  // the first ten warm up
    double t0 = Now();
    dialog.ComposeFrame(surface.data(), kWidth, kHeight);
    const double compose = Now() - t0;

    t0 = Now();
    std::memset(surface.data(), 0, pixels * 4u);
    {
      Gdiplus::Bitmap target(kWidth, kHeight, kWidth * 4, PixelFormat32bppPARGB,
                             reinterpret_cast<BYTE*>(surface.data()));
      Gdiplus::Graphics graphics(&target);
      graphics.SetSmoothingMode(Gdiplus::SmoothingModeNone);
      graphics.DrawImage(background.get(), Gdiplus::Rect(0, 0, kWidth, kHeight));
      graphics.Flush(Gdiplus::FlushIntentionSync);
    }
    const double backgroundOnly = Now() - t0;

    t0 = Now();
    std::memset(surface.data(), 0, pixels * 4u);
    std::memcpy(copy.data(), surface.data(), pixels * 4u);
    const double plainCopy = Now() - t0;

    if (i >= 0) {
      composeTimes.push_back(compose);
      backgroundTimes.push_back(backgroundOnly);
      copyTimes.push_back(plainCopy);
    }
  }
  const double compose = Median(composeTimes);
  const double backgroundOnly = Median(backgroundTimes);
  const double plainCopy = Median(copyTimes);
  std::printf("frames                          %d (800 x 590, ten controls)\n", frameCount);
  std::printf("compose median                  %.3f ms\n", compose * 1e3);
  std::printf("background alone median         %.3f ms\n", backgroundOnly * 1e3);
  std::printf("memset + copy median            %.3f ms\n", plainCopy * 1e3);
  std::printf("frame ratio compose/background  %.2f\n", compose / backgroundOnly);
  std::printf("frame ratio compose/copy        %.2f\n", compose / plainCopy);
  std::fflush(stdout);

  // Idle: the same window, the same timer; only the compose rule differs.
  dialog.SetComposeEveryTick(false);
  const IdleRun dirty = MeasureIdle(dialog, idleSeconds);
  dialog.SetComposeEveryTick(true);
  const IdleRun everyTick = MeasureIdle(dialog, idleSeconds);
  dialog.SetComposeEveryTick(false);
  std::printf("idle seconds                    %.1f\n", idleSeconds);
  std::printf("idle, dirty frames              cpu %.3f s, %llu frames\n", static_cast<double>(dirty.cpuTicks) / 1e7,
              static_cast<unsigned long long>(dirty.frames));
  std::printf("idle, compose every tick        cpu %.3f s, %llu frames\n", static_cast<double>(everyTick.cpuTicks) / 1e7,
              static_cast<unsigned long long>(everyTick.frames));
  if (dirty.cpuTicks >= kMeasurableCpuTicks && everyTick.cpuTicks >= kMeasurableCpuTicks) {
    std::printf("idle cpu ratio every-tick/dirty %.1f\n",
                static_cast<double>(everyTick.cpuTicks) / static_cast<double>(dirty.cpuTicks));
  } else {
    std::printf("idle cpu ratio every-tick/dirty n/a (below 20 ms of CPU time in one of the two: not measurable)\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const double idleSeconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 10.0;

  INITCOMMONCONTROLSEX icc{};
  icc.dwSize = sizeof(icc);
  icc.dwICC = ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS;
  ::InitCommonControlsEx(&icc);
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
    std::fprintf(stderr, "frame_bench: GDI+ does not start\n");
    return 1;
  }
  const int result = Run(frames, idleSeconds);
  Gdiplus::GdiplusShutdown(token);
  return result;
}
