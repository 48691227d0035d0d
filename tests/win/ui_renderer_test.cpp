// The translucent toolkit on frames composed in memory: skin loading, what a
// frame holds (background alpha, hidden and overlapping controls, the
// progress fill, text), when frames are composed, frames against picture
// changes from a worker, the controls' notifications and mouse states, and
// the companion's place.
//
// The test dialog is template 9100 (the main window's controls) over the
// main window's background; it is modeless and its messages are pumped only
// where a test needs it, so its 100 ms timer never ticks by itself in a test
// that counts frames: ticks are WM_TIMER messages sent by the test.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "workflow/surface.h"
#include "platform/win_handle.h"
#include "ui/skin_image_win.h"
#include "ui/translucent_button_win.h"
#include "ui/translucent_dialog_win.h"
#include "ui/translucent_progress_bar_win.h"
#include "ui/translucent_wnd_win.h"

namespace cv {
namespace {

constexpr UINT kTestTemplate = 9100;
constexpr UINT kCompanionTemplate = 9199;
constexpr UINT kBackground = 151;
constexpr UINT kTrack = 138;
constexpr UINT kFill = 139;
constexpr int kWidth = 800;
constexpr int kHeight = 590;
constexpr COLORREF kCompanionKey = RGB(255, 0, 255);

using Frame = std::vector<std::uint32_t>;

struct Argb {
  int a, r, g, b;
};
Argb Split(std::uint32_t v) {
  return {static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF)};
}
// The premultiplied form of a straight-alpha pixel.
Argb Premultiply(Argb p) {
  auto mul = [&](int c) { return (c * p.a + 127) / 255; };
  return {p.a, mul(p.r), mul(p.g), mul(p.b)};
}
bool Near(Argb x, Argb y, int tolerance) {
  return std::abs(x.a - y.a) <= tolerance && std::abs(x.r - y.r) <= tolerance && std::abs(x.g - y.g) <= tolerance &&
         std::abs(x.b - y.b) <= tolerance;
}
std::string Show(Argb p) {
  return "argb(" + std::to_string(p.a) + "," + std::to_string(p.r) + "," + std::to_string(p.g) + "," +
         std::to_string(p.b) + ")";
}

// A skin picture decoded to straight-alpha ARGB, for comparison with frames.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
  Argb At(int x, int y) const { return Split(argb[static_cast<std::size_t>(y) * width + x]); }
};
Picture Decode(UINT id) {
  Picture p;
  SkinImage image = LoadSkinImage(id);
  if (!image) return p;
  p.width = static_cast<int>(image->GetWidth());
  p.height = static_cast<int>(image->GetHeight());
  if (p.width == 0 || p.height == 0) return p;
  p.argb.assign(static_cast<std::size_t>(p.width) * p.height, 0);
  Gdiplus::Bitmap target(p.width, p.height, p.width * 4, PixelFormat32bppARGB, reinterpret_cast<BYTE*>(p.argb.data()));
  Gdiplus::Graphics graphics(&target);
  graphics.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
  graphics.DrawImage(image.get(), Gdiplus::Rect(0, 0, p.width, p.height));
  graphics.Flush(Gdiplus::FlushIntentionSync);
  return p;
}

// Whether the GDI font of `family` has a glyph for every character of `text`.
bool FamilyHasGlyphs(const std::wstring& family, const std::wstring& text) {
  if (family.empty() || family.size() >= LF_FACESIZE) return false;
  LOGFONTW query{};
  query.lfHeight = -16;
  query.lfCharSet = DEFAULT_CHARSET;
  family.copy(query.lfFaceName, family.size());
  UniqueGdiObject font(::CreateFontIndirectW(&query));
  UniqueMemoryDc dc(::CreateCompatibleDC(nullptr));
  if (!font || !dc) return false;
  HGDIOBJ previous = ::SelectObject(dc.Get(), font.Get());
  std::vector<WORD> glyphs(text.size(), 0);
  const DWORD converted = ::GetGlyphIndicesW(dc.Get(), text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                             GGI_MARK_NONEXISTING_GLYPHS);
  // The font mapper may have put another face in place of a missing one.
  WCHAR face[LF_FACESIZE] = {};
  ::GetTextFaceW(dc.Get(), LF_FACESIZE, face);
  ::SelectObject(dc.Get(), previous);
  if (::lstrcmpiW(face, family.c_str()) != 0) return false;
  if (converted != text.size()) return false;
  return std::none_of(glyphs.begin(), glyphs.end(), [](WORD g) { return g == 0xFFFF; });
}

// A drawn button that counts the re-evaluations of its look.
class ProbeButton : public CTranslucentButton {
 public:
  void RefreshState() override {
    ++refreshes;
    CTranslucentButton::RefreshState();
  }
  int refreshes = 0;
};

// Drawn last in every frame, it draws nothing; it runs a test's step once,
// inside the next frame, with the frame lock held.
class FrameGate final : public CTranslucentWnd {
 public:
  FrameGate() : CTranslucentWnd(0) {}
  void DrawControl(Gdiplus::Graphics&) override {
    if (auto step = std::exchange(inNextFrame, nullptr)) step();
  }
  std::function<void()> inNextFrame;  // UI thread only
};

// Where the test dialog puts its controls, and what they show.
struct Place {
  int id;
  RECT rect;  // left, top, width, height in client pixels
  StateImageIds pictures;
  Gdiplus::ARGB textColor;  // 0: no text font
};
constexpr Place kBeforeBar[] = {
    {kGamePageButton, {107, 265, 133, 121}, {134, 0, 134, 157, 0}, 0},
    {kMinimizeButton, {685, 125, 26, 29}, {152, 131, 154, 152, 0}, 0},
    {kCloseButton, {718, 125, 26, 29}, {131, 0, 133, 131, 0}, 0},
};
constexpr RECT kBarPlace{193, 464, 355, 17};
constexpr Place kAfterBar[] = {
    {kStatusLabel, {456, 443, 144, 16}, {144, 0, 0, 0, 0}, 0xFFFFFFFF},
    {kFolderLabel, {122, 444, 268, 15}, {155, 0, 0, 0, 0}, 0xFFFFFFFF},
    {kFolderButton, {400, 445, 24, 14}, {145, 0, 0, 0, 0}, 0},  // starts hidden
    {kStartButton, {612, 434, 146, 75}, kStartDownloadPictures, 0},
    {kPercentLabel, {557, 467, 37, 14}, {176, 0, 0, 0, 0}, 0xFFFFFFFF},
    {kServiceButton, {123, 492, 66, 21}, {201, 0, 0, 0, 0}, 0},
};

class TestDialog final : public CTranslucentDialog {
 public:
  explicit TestDialog(bool withCompanion = false)
      : CTranslucentDialog(kTestTemplate, kBackground, nullptr), m_withCompanion(withCompanion) {}

  ProbeButton& Button(int id) {
    switch (id) {
      case kStartButton: return m_start;
      case kMinimizeButton: return m_minimize;
      case kCloseButton: return m_close;
      case kFolderButton: return m_folderButton;
      case kGamePageButton: return m_gamePage;
      case kFolderLabel: return m_folderLabel;
      case kStatusLabel: return m_status;
      case kPercentLabel: return m_percent;
      default: return m_service;
    }
  }
  CTranslucentProgressBar& Bar() { return m_bar; }
  FrameGate& Gate() { return m_gate; }
  // Sends one tick of the frame timer, or of another timer.
  void Tick(UINT_PTR id = kRenderTimerId) { ::SendMessageW(Hwnd(), WM_TIMER, id, 0); }
  Frame Compose() {
    Frame frame(static_cast<std::size_t>(kWidth) * kHeight, 0xDEADBEEF);
    ComposeFrame(frame.data(), kWidth, kHeight);
    return frame;
  }

  std::vector<std::pair<WORD, WORD>> commands;  // (id, code) of WM_COMMAND, in order

 protected:
  std::unique_ptr<CStandardDialog> CreateCompanionDialog() override {
    if (!m_withCompanion) return nullptr;
    return std::make_unique<CStandardDialog>(kCompanionTemplate, kCompanionKey, Hwnd());
  }

  void SetupControls() override {
    auto place = [&](const Place& p) {
      ProbeButton& button = Button(p.id);
      // The folder button starts hidden, as in the main window.
      if (p.id == kFolderButton) ::ShowWindow(Item(p.id), SW_HIDE);
      button.SubclassDlgItem(p.id, Hwnd());
      button.LoadStateImages(p.pictures);
      ::MoveWindow(button.Hwnd(), p.rect.left, p.rect.top, p.rect.right, p.rect.bottom, FALSE);
      if (p.textColor != 0) {
        button.SetTextFont(12.0f);
        button.SetTextColor(p.textColor);
      }
      AttachControl(button);
    };
    for (const Place& p : kBeforeBar) place(p);
    m_bar.SubclassDlgItem(kProgressBar, Hwnd());
    m_bar.SetImage(CTranslucentProgressBar::kTrackSlot, LoadSkinImage(kTrack));
    m_bar.SetImage(CTranslucentProgressBar::kFillSlot, LoadSkinImage(kFill));
    ::MoveWindow(m_bar.Hwnd(), kBarPlace.left, kBarPlace.top, kBarPlace.right, kBarPlace.bottom, FALSE);
    AttachControl(m_bar);
    for (const Place& p : kAfterBar) place(p);
    AttachControl(m_gate);
  }

  bool OnCommand(WORD id, WORD code, HWND) override {
    commands.emplace_back(id, code);
    return true;
  }

 private:
  bool m_withCompanion;
  ProbeButton m_gamePage, m_minimize, m_close, m_status, m_folderLabel, m_folderButton, m_start, m_percent,
      m_service;
  CTranslucentProgressBar m_bar;
  FrameGate m_gate;
};

// A control's rectangle in its parent's client coordinates.
RECT RectInParent(HWND control) {
  RECT r{};
  ::GetWindowRect(control, &r);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::uint32_t At(const Frame& f, int x, int y) { return f[static_cast<std::size_t>(y) * kWidth + x]; }

// Runs the calling thread's messages for `ms` milliseconds.
void Pump(DWORD ms) {
  const DWORD start = ::GetTickCount();
  MSG msg;
  do {
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  } while (::GetTickCount() - start < ms);
}

// GDI+ and the common controls for every suite here; the mouse pointer is
// kept off the test dialogs so that no hover comes from it.
class UiRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS;
    ::InitCommonControlsEx(&icc);
    Gdiplus::GdiplusStartupInput input;
    s_started = Gdiplus::GdiplusStartup(&s_token, &input, nullptr) == Gdiplus::Ok;
    ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 1, ::GetSystemMetrics(SM_CYSCREEN) - 1);
  }
  static void TearDownTestSuite() {
    if (s_started) Gdiplus::GdiplusShutdown(s_token);
    s_started = false;
  }
  void SetUp() override { ASSERT_TRUE(s_started); }

  // The test dialog, made and shown; its first frame has been composed.
  static std::unique_ptr<TestDialog> MakeDialog(bool withCompanion = false) {
    auto dialog = std::make_unique<TestDialog>(withCompanion);
    if (!dialog->Create()) return nullptr;
    return dialog;
  }

  static inline ULONG_PTR s_token = 0;
  static inline bool s_started = false;
};

// ---------------------------------------------------------------------------
// Skin pictures

class SkinImages : public UiRendererTest {};

TEST_F(SkinImages, SizesOfResourcesAndOfMissingOnes) {
  struct Case {
    const char* name;
    UINT id;
    UINT width, height;
  };
  const Case cases[] = {
      {"background", 151, 800, 590},
      {"track", 138, 359, 21},
      {"fill", 139, 353, 15},
      {"start button", 186, 146, 75},
      {"opaque label picture", 155, 268, 15},
      {"no resource of that id", 9999, 0, 0},
      {"a dialog template, not a PNG", kTestTemplate, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkinImage image = LoadSkinImage(c.id);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), c.width);
    EXPECT_EQ(image->GetHeight(), c.height);
  }
}

TEST_F(SkinImages, TwoLoadsAreIndependentObjects) {
  SkinImage first = LoadSkinImage(kStartDownloadPictures.normal);
  SkinImage second = LoadSkinImage(kStartDownloadPictures.normal);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  const Picture before = Decode(kStartDownloadPictures.normal);
  first.reset();
  // The second still draws the whole picture after the first is gone.
  std::vector<std::uint32_t> bits(146u * 75u, 0);
  {
    Gdiplus::Bitmap target(146, 75, 146 * 4, PixelFormat32bppARGB, reinterpret_cast<BYTE*>(bits.data()));
    Gdiplus::Graphics graphics(&target);
    graphics.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
    ASSERT_EQ(graphics.DrawImage(second.get(), Gdiplus::Rect(0, 0, 146, 75)), Gdiplus::Ok);
  }
  EXPECT_EQ(bits, before.argb);
}

// ---------------------------------------------------------------------------
// What a frame holds

class TranslucentFrames : public UiRendererTest {};

TEST_F(TranslucentFrames, TheClientAreaIsTheWholeFrame) {
  // The frame is presented at the window's top-left corner while controls are
  // drawn at their client positions: the two must coincide for the pictures
  // to sit where the mouse finds the controls.
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  const HWND main = dialog->Hwnd();
  POINT origin{0, 0};
  ::ClientToScreen(main, &origin);
  RECT window{};
  ::GetWindowRect(main, &window);
  RECT client{};
  ::GetClientRect(main, &client);
  EXPECT_EQ(origin.x, window.left);
  EXPECT_EQ(origin.y, window.top);
  EXPECT_EQ(client.right, kWidth);
  EXPECT_EQ(client.bottom, kHeight);
  EXPECT_EQ(::GetWindowLongPtrW(main, GWL_STYLE) & WS_CAPTION, 0);
  EXPECT_NE(::GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_LAYERED, 0);
}

TEST_F(TranslucentFrames, BackgroundAlphaIsKeptAndPremultiplied) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->FrameWidth(), kWidth);
  ASSERT_EQ(dialog->FrameHeight(), kHeight);
  const Frame frame = dialog->Compose();

  // Pixels of 151.png as its file holds them (straight alpha), away from controls.
  struct Case {
    int x, y;
    Argb png;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0}},           {20, 300, {0, 0, 0, 0}},       {799, 589, {0, 0, 0, 0}},
      {330, 30, {29, 0, 0, 0}},       {257, 69, {86, 113, 83, 24}},  {195, 81, {177, 236, 213, 144}},
      {162, 90, {185, 233, 208, 132}}, {420, 10, {253, 14, 22, 40}}, {426, 10, {255, 243, 218, 143}},
      {410, 25, {255, 45, 71, 127}},
  };
  for (const Case& c : cases) {
    const Argb got = Split(At(frame, c.x, c.y));
    const Argb want = Premultiply(c.png);
    EXPECT_TRUE(Near(got, want, 1)) << "at " << c.x << "," << c.y << ": " << Show(got) << " for " << Show(want);
  }

  // Everywhere outside the visible controls the frame is the premultiplied
  // background: alpha 0 stays 0, partial alpha stays the same partial alpha.
  const Picture background = Decode(kBackground);
  ASSERT_EQ(background.width, kWidth);
  std::vector<RECT> controls;
  for (int id : {kGamePageButton, kMinimizeButton, kCloseButton, kProgressBar, kStatusLabel, kFolderLabel,
                 kStartButton, kPercentLabel, kServiceButton}) {
    controls.push_back(RectInParent(dialog->Item(id)));
  }
  int zero = 0, partial = 0, mismatches = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const POINT pt{x, y};
      if (std::any_of(controls.begin(), controls.end(), [&](const RECT& r) { return ::PtInRect(&r, pt); })) continue;
      const Argb png = background.At(x, y);
      const Argb got = Split(At(frame, x, y));
      if (png.a == 0) {
        ++zero;
        if (At(frame, x, y) != 0) ++mismatches;
      } else {
        if (png.a < 255) ++partial;
        if (got.a != png.a || !Near(got, Premultiply(png), 1)) ++mismatches;
      }
    }
  }
  EXPECT_GT(zero, 90000);
  EXPECT_GT(partial, 20000);
  EXPECT_EQ(mismatches, 0);
}

// Every frame starts from the background drawn once at its size: frames
// of another size in between change nothing, and a band of the window is
// the same pixels as the whole frame's top rows.
TEST_F(TranslucentFrames, FramesOfEverySizeShowTheSamePixels) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  const Frame whole = dialog->Compose();
  constexpr int kBand = 120;
  Frame band(static_cast<std::size_t>(kWidth) * kBand, 0xDEADBEEF);
  dialog->ComposeFrame(band.data(), kWidth, kBand);
  EXPECT_TRUE(std::equal(band.begin(), band.end(), whole.begin()));
  EXPECT_EQ(dialog->Compose(), whole);
}

TEST_F(TranslucentFrames, HiddenControlsAreLeftOut) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  const Picture background = Decode(kBackground);
  // True when the frame shows only the background inside `r`.
  auto backgroundOnly = [&](const Frame& frame, const RECT& r) {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        if (!Near(Split(At(frame, x, y)), Premultiply(background.At(x, y)), 1)) return false;
      }
    }
    return true;
  };

  // The folder button starts hidden and is never drawn.
  ASSERT_FALSE(dialog->Button(kFolderButton).IsVisible());
  const RECT folder = RectInParent(dialog->Item(kFolderButton));
  ASSERT_EQ(folder.right - folder.left, 24);
  EXPECT_TRUE(backgroundOnly(dialog->Compose(), folder));

  const RECT start = RectInParent(dialog->Item(kStartButton));
  ASSERT_EQ(start.right - start.left, 146);
  EXPECT_FALSE(backgroundOnly(dialog->Compose(), start));
  dialog->Button(kStartButton).ShowControl(SW_HIDE);
  EXPECT_TRUE(backgroundOnly(dialog->Compose(), start));
  dialog->Button(kStartButton).ShowControl(SW_SHOW);
  EXPECT_FALSE(backgroundOnly(dialog->Compose(), start));
}

TEST_F(TranslucentFrames, LaterAttachedControlIsDrawnOverEarlier) {
  // The status label is attached before the percent label; the percent label
  // is moved over it. Both pictures are opaque.
  struct Case {
    const char* name;
    UINT earlierPicture;  // status label
    UINT laterPicture;    // percent label
  };
  const Case cases[] = {{"dark over blue", kFill, 145}, {"blue over dark", 144, kFill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    ProbeButton& earlier = dialog->Button(kStatusLabel);
    ProbeButton& later = dialog->Button(kPercentLabel);
    ASSERT_TRUE(earlier.LoadStateImages({c.earlierPicture, 0, 0, 0, 0}));
    ASSERT_TRUE(later.LoadStateImages({c.laterPicture, 0, 0, 0, 0}));
    ::SetWindowPos(earlier.Hwnd(), nullptr, 200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ::SetWindowPos(later.Hwnd(), nullptr, 230, 102, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT overlap{};
    const RECT a = RectInParent(earlier.Hwnd());
    const RECT b = RectInParent(later.Hwnd());
    ASSERT_TRUE(::IntersectRect(&overlap, &a, &b));
    ASSERT_GE(overlap.right - overlap.left, 20);

    const Frame both = dialog->Compose();
    later.ShowControl(SW_HIDE);
    const Frame earlierAlone = dialog->Compose();
    later.ShowControl(SW_SHOW);
    earlier.ShowControl(SW_HIDE);
    const Frame laterAlone = dialog->Compose();

    int sameAsLater = 0, differentFromEarlier = 0, pixels = 0;
    for (int y = overlap.top; y < overlap.bottom; ++y) {
      for (int x = overlap.left; x < overlap.right; ++x) {
        ++pixels;
        if (At(both, x, y) == At(laterAlone, x, y)) ++sameAsLater;
        if (At(earlierAlone, x, y) != At(laterAlone, x, y)) ++differentFromEarlier;
      }
    }
    EXPECT_EQ(sameAsLater, pixels);
    EXPECT_GT(differentFromEarlier, pixels / 2);  // the two pictures do differ there
  }
}

TEST_F(TranslucentFrames, ProgressFillCoversItsShareFromTheLeftEdgePlusOne) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  CTranslucentProgressBar& bar = dialog->Bar();
  const RECT r = RectInParent(bar.Hwnd());
  ASSERT_EQ(r.right - r.left, 355);
  const int left = r.left;
  const int top = r.top;
  const Picture fill = Decode(kFill);
  ASSERT_EQ(fill.width, 353);

  bar.SetPos(0);
  const Frame empty = dialog->Compose();

  struct Case {
    int pos;
    int fullColumns;  // of 355 * pos / 100
    bool partialColumn;
  };
  const Case cases[] = {{0, 0, false}, {1, 3, true}, {20, 71, false}, {50, 177, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.pos));
    bar.SetPos(c.pos);
    ASSERT_EQ(bar.GetPos(), c.pos);
    const Frame frame = dialog->Compose();
    // Rows of the fill picture; columns from the bar's left edge to past its right one.
    for (int y = top + 1; y < top + 1 + fill.height; ++y) {
      SCOPED_TRACE("row " + std::to_string(y - top));
      EXPECT_EQ(At(frame, left, y), At(empty, left, y)) << "the left edge column is the track's";
      for (int i = 0; i < c.fullColumns; ++i) {
        const int x = left + 1 + i;
        const Argb got = Split(At(frame, x, y));
        const Argb want = fill.At(i, y - top - 1);
        ASSERT_TRUE(Near(got, want, 1)) << "column " << i << ": " << Show(got) << " for " << Show(want);
      }
      int x = left + 1 + c.fullColumns;
      if (c.partialColumn) {
        // Part fill, part track: between the two in every channel, equal to neither.
        const Argb got = Split(At(frame, x, y));
        const Argb track = Split(At(empty, x, y));
        const Argb full = fill.At(c.fullColumns, y - top - 1);
        auto between = [](int v, int p, int q) { return v >= std::min(p, q) - 1 && v <= std::max(p, q) + 1; };
        EXPECT_TRUE(between(got.r, track.r, full.r) && between(got.g, track.g, full.g) &&
                    between(got.b, track.b, full.b))
            << Show(got) << " not between " << Show(track) << " and " << Show(full);
        EXPECT_NE(At(frame, x, y), At(empty, x, y)) << "partial column untouched";
        EXPECT_FALSE(Near(got, full, 2)) << "partial column fully covered";
        // The fill covers the column by the fraction of its width beyond the whole columns.
        const double cover = 355.0 * c.pos / 100.0 - c.fullColumns;
        auto mix = [&](int t, int f) { return static_cast<int>(t + cover * (f - t) + 0.5); };
        const Argb mixed{255, mix(track.r, full.r), mix(track.g, full.g), mix(track.b, full.b)};
        EXPECT_TRUE(Near(got, mixed, 3)) << Show(got) << " for " << Show(mixed);
        ++x;
      }
      for (; x < r.right + 2; ++x) {
        ASSERT_EQ(At(frame, x, y), At(empty, x, y)) << "column " << x - left - 1 << " after the fill";
      }
    }
  }
}

TEST_F(TranslucentFrames, ProgressPositionOutsideItsRangeIsIgnored) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  CTranslucentProgressBar& bar = dialog->Bar();
  struct Case {
    int before, set, after;
  };
  const Case cases[] = {{50, 101, 50}, {50, -1, 50}, {0, -1, 0}, {100, 101, 100}, {37, 100, 100}, {37, 0, 0}};
  for (const Case& c : cases) {
    bar.SetPos(c.before);
    bar.SetPos(c.set);
    EXPECT_EQ(bar.GetPos(), c.after) << c.before << " then " << c.set;
  }
}

TEST_F(TranslucentFrames, LabelTextIsDrawnOpaqueOverItsPicture) {
  struct Case {
    const char* name;
    const wchar_t* text;
    int minChanged;  // pixels that differ from the picture alone
  };
  const Case cases[] = {
      {"latin", L"D:\\Games\\Corvella", 150},
      {"chinese", L"保存路径:", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    const HWND label = dialog->Item(kFolderLabel);
    const RECT r = RectInParent(label);
    ::SetWindowTextW(label, L"");
    const Frame plain = dialog->Compose();
    ::SetWindowTextW(label, c.text);
    const Frame withText = dialog->Compose();
    int changed = 0, white = 0, transparent = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        const Argb p = Split(At(withText, x, y));
        if (At(withText, x, y) != At(plain, x, y)) ++changed;
        if (p.r >= 200 && p.g >= 200 && p.b >= 200) ++white;  // the picture is dark
        if (p.a != 255) ++transparent;
      }
    }
    EXPECT_GE(changed, c.minChanged);
    EXPECT_GE(white, c.minChanged / 4) << "the text is white";
    EXPECT_EQ(transparent, 0) << "text left see-through pixels";
  }
}

TEST_F(TranslucentFrames, ChineseTextFontFallsBackToAFamilyWithChineseGlyphs) {
  const std::wstring chinese = L"保存路径请设置下载";
  // None of the wanted families is installed: an installed Chinese family is used.
  std::unique_ptr<Gdiplus::Font> font = CreateChineseFont({L"Cv No Such Family"}, 12.0f, Gdiplus::UnitPixel);
  ASSERT_NE(font, nullptr);
  const std::wstring fallback = FontFamilyName(*font);
  EXPECT_NE(fallback, L"Cv No Such Family");
  EXPECT_TRUE(FamilyHasGlyphs(fallback, chinese)) << "fallback family: " << std::string(fallback.begin(), fallback.end());

  // The labels' font shows Chinese, whichever family it came from.
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  const std::wstring family = dialog->Button(kFolderLabel).TextFontFamily();
  EXPECT_TRUE(FamilyHasGlyphs(family, chinese));
}

// ---------------------------------------------------------------------------
// When frames are composed

class FrameScheduling : public UiRendererTest {};

TEST_F(FrameScheduling, TicksComposeOnlyAfterAChange) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->Tick();
  const std::uint64_t settled = dialog->FramesComposed();
  ASSERT_GE(settled, 1u);
  for (int i = 0; i < 5; ++i) dialog->Tick();
  EXPECT_EQ(dialog->FramesComposed(), settled);

  // A change, then ticks of other timers: nothing; then the frame timer: one frame.
  dialog->Bar().SetPos(42);
  EXPECT_TRUE(dialog->IsFrameDirty());
  dialog->Tick(1);
  dialog->Tick(7);
  EXPECT_EQ(dialog->FramesComposed(), settled);
  dialog->Tick();
  EXPECT_EQ(dialog->FramesComposed(), settled + 1);
  EXPECT_FALSE(dialog->IsFrameDirty());
  dialog->Tick();
  EXPECT_EQ(dialog->FramesComposed(), settled + 1);
}

// Handles the messages posted to this thread, but no timer tick.
void DrainPostedMessages() {
  MSG msg;
  bool any = true;
  while (any) {
    any = false;
    while (::PeekMessageW(&msg, nullptr, 0, WM_TIMER - 1, PM_REMOVE) ||
           ::PeekMessageW(&msg, nullptr, WM_TIMER + 1, 0xFFFFFFFF, PM_REMOVE)) {
      ::DispatchMessageW(&msg);
      any = true;
    }
  }
}

TEST_F(FrameScheduling, EachShownChangeGivesExactlyOneFrame) {
  // A change never composes while it is made; a change that shows at once
  // (visibility, the shown state picture) asks for a frame that comes with the
  // next messages, the others wait for the frame timer. Either way one frame.
  struct Case {
    const char* name;
    std::function<void(TestDialog&)> change;
    int framesOnRequest;  // once the posted messages are handled, before the next tick
  };
  const Case cases[] = {
      {"label text", [](TestDialog& d) { ::SetWindowTextW(d.Item(kFolderLabel), L"D:\\Games"); }, 0},
      {"progress position", [](TestDialog& d) { d.Bar().SetPos(63); }, 0},
      {"start pictures", [](TestDialog& d) { d.Button(kStartButton).LoadStateImages(kPausePictures); }, 0},
      {"control moved", [](TestDialog& d) { ::SetWindowPos(d.Item(kServiceButton), nullptr, 130, 500, 0, 0,
                                                           SWP_NOSIZE | SWP_NOZORDER); }, 0},
      {"hover picture", [](TestDialog& d) { ::SendMessageW(d.Item(kStartButton), WM_MOUSEHOVER, 0, MAKELPARAM(5, 5)); },
       1},
      {"disabled picture", [](TestDialog& d) { ::EnableWindow(d.Item(kMinimizeButton), FALSE); }, 1},
      {"hide", [](TestDialog& d) { d.Button(kStartButton).ShowControl(SW_HIDE); }, 1},
      {"show", [](TestDialog& d) { d.Button(kFolderButton).ShowControl(SW_SHOW); }, 1},
      // One handler's several changes (a press: one control hidden, another
      // shown, pictures swapped) cost one frame, not one each.
      {"several in one message", [](TestDialog& d) {
         d.Button(kFolderButton).ShowControl(SW_HIDE);
         d.Button(kStartButton).ShowControl(SW_SHOW);
         d.Button(kStartButton).LoadStateImages(kStartDownloadPictures);
         ::EnableWindow(d.Item(kMinimizeButton), TRUE);
       }, 1},
  };
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainPostedMessages();
    dialog->Tick();
    const std::uint64_t before = dialog->FramesComposed();
    c.change(*dialog);
    EXPECT_EQ(dialog->FramesComposed(), before);
    DrainPostedMessages();
    EXPECT_EQ(dialog->FramesComposed(), before + c.framesOnRequest);
    dialog->Tick();
    EXPECT_EQ(dialog->FramesComposed(), before + 1);
    dialog->Tick();
    EXPECT_EQ(dialog->FramesComposed(), before + 1);
  }
}

TEST_F(FrameScheduling, ChangesThatShowNothingComposeNothing) {
  struct Case {
    const char* name;
    std::function<void(TestDialog&)> change;
  };
  const Case cases[] = {
      {"same label text", [](TestDialog& d) { ::SetWindowTextW(d.Item(kFolderLabel), L"C:\\Games"); }},
      {"position above the range", [](TestDialog& d) { d.Bar().SetPos(101); }},
      {"position below the range", [](TestDialog& d) { d.Bar().SetPos(-1); }},
      {"same position", [](TestDialog& d) { d.Bar().SetPos(10); }},
      {"hide a hidden control", [](TestDialog& d) { d.Button(kFolderButton).ShowControl(SW_HIDE); }},
      {"show a shown control", [](TestDialog& d) { d.Button(kStartButton).ShowControl(SW_SHOW); }},
      {"disable a button without a disabled picture",
       [](TestDialog& d) { ::EnableWindow(d.Item(kServiceButton), FALSE); }},
  };
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  ::SetWindowTextW(dialog->Item(kFolderLabel), L"C:\\Games");
  dialog->Bar().SetPos(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog->Tick();
    const std::uint64_t before = dialog->FramesComposed();
    c.change(*dialog);
    dialog->Tick();
    EXPECT_EQ(dialog->FramesComposed(), before);
  }
}

TEST_F(FrameScheduling, PictureReplacementsFromAWorkerWaitForTheFrameBeingComposed) {
  struct Case {
    const char* name;
    std::function<void(TestDialog&)> before;  // on the UI thread
    std::function<void(TestDialog&)> change;  // on a worker
  };
  const Case cases[] = {
      {"state pictures",
       [](TestDialog& d) { d.Button(kCloseButton).LoadStateImages({131, 0, 133, 131, 0}); },
       [](TestDialog& d) { d.Button(kCloseButton).LoadStateImages({133, 0, 131, 133, 0}); }},
      {"progress fill", [](TestDialog& d) { d.Bar().SetPos(50); },
       [](TestDialog& d) { d.Bar().SetImage(CTranslucentProgressBar::kFillSlot, LoadSkinImage(155)); }},
      {"release", [](TestDialog&) {}, [](TestDialog& d) { d.Button(kStartButton).ReleaseImages(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    c.before(*dialog);
    const Frame before = dialog->Compose();

    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      while (!go.load()) ::Sleep(1);
      c.change(*dialog);
      done = true;
    });
    bool doneWithinTheFrame = true;
    dialog->Gate().inNextFrame = [&] {
      go = true;
      ::Sleep(200);  // ample time for the change, were it not held back
      doneWithinTheFrame = done.load();
    };
    const Frame during = dialog->Compose();
    const DWORD start = ::GetTickCount();
    while (!done.load() && ::GetTickCount() - start < 10000) Pump(5);
    worker.join();

    EXPECT_FALSE(doneWithinTheFrame) << "the change went ahead while a frame was being composed";
    EXPECT_EQ(during, before) << "the frame shows a change made while it was being composed";
    EXPECT_NE(dialog->Compose(), before) << "the change never showed";
  }
}

TEST_F(FrameScheduling, PictureSwapsFromAWorkerNeverShowInAFrameHalfDone) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  ProbeButton& close = dialog->Button(kCloseButton);
  // Small pictures, so that the worker swaps often; frames of the band of
  // the window that holds the button, so that the UI thread composes often.
  const StateImageIds first{131, 0, 0, 0, 0};
  const StateImageIds second{133, 0, 0, 0, 0};
  const RECT r = RectInParent(close.Hwnd());
  const int bandHeight = r.bottom + 10;
  auto compose = [&] {
    Frame frame(static_cast<std::size_t>(kWidth) * bandHeight, 0);
    dialog->ComposeFrame(frame.data(), kWidth, bandHeight);
    return frame;
  };
  // The two frames the swaps can give.
  ASSERT_TRUE(close.LoadStateImages(first));
  const Frame firstFrame = compose();
  ASSERT_TRUE(close.LoadStateImages(second));
  const Frame secondFrame = compose();
  ASSERT_NE(firstFrame, secondFrame);

  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<int> swaps{0};
  std::atomic<int> failures{0};
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!close.LoadStateImages(i % 2 ? second : first)) ++failures;
      ++swaps;
    }
    finished = true;
  });

  // Enough frames and swaps to interleave, however slow the machine is (the
  // time limit only keeps a broken build from hanging).
  int frames = 0, torn = 0;
  const DWORD begin = ::GetTickCount();
  while ((frames < 50 || swaps.load() < 200) && ::GetTickCount() - begin < 60000) {
    const Frame frame = compose();
    ++frames;
    if (frame != firstFrame && frame != secondFrame) ++torn;
    MSG msg;  // the timer's frames, and anything the worker sends
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  stop = true;
  while (!finished.load()) Pump(5);
  worker.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << frames << " frames";
  EXPECT_GE(frames, 50);
  EXPECT_GE(swaps.load(), 200);
  RecordProperty("swaps", swaps.load());
  RecordProperty("frames", frames);
}

// ---------------------------------------------------------------------------
// Controls

// Records what a control tells its dialog.
class RecordingListener final : public IRenderListener {
 public:
  void OnControlChanged(CTranslucentWnd*) override { ++changed; }
  std::recursive_mutex& RenderLock() override { return lock; }
  void InvalidateFrame() override { ++invalidated; }
  int changed = 0;
  int invalidated = 0;
  std::recursive_mutex lock;
};

// A control bound to a Button child of a plain popup window.
struct LoneControl {
  explicit LoneControl(bool visible) {
    parent.Reset(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr));
    child = ::CreateWindowExW(0, L"Button", L"", WS_CHILD | (visible ? WS_VISIBLE : 0), 10, 10, 146, 75,
                              parent.Get(), nullptr, nullptr, nullptr);
  }
  UniqueWindow parent;
  HWND child = nullptr;
};

class TranslucentControls : public UiRendererTest {};

TEST_F(TranslucentControls, ShowControlTellsTheListenerOnlyOfChanges) {
  struct Case {
    const char* name;
    bool visible;
    int command;
    int told;
    bool visibleAfter;
  };
  const Case cases[] = {
      {"hide a hidden control", false, SW_HIDE, 0, false},
      {"hide a visible control", true, SW_HIDE, 1, false},
      {"show a hidden control", false, SW_SHOW, 1, true},
      {"show a visible control", true, SW_SHOW, 0, true},
      {"show a visible control without activation", true, SW_SHOWNA, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneControl lone(c.visible);
    ASSERT_NE(lone.child, nullptr);
    RecordingListener listener;
    CTranslucentButton button;
    ASSERT_TRUE(button.SubclassWindow(lone.child));
    button.SetRenderListener(&listener);
    ASSERT_EQ(button.IsVisible(), c.visible);
    button.ShowControl(c.command);
    EXPECT_EQ(listener.changed, c.told);
    EXPECT_EQ(button.IsVisible(), c.visibleAfter);
    button.ShowControl(c.command);  // the same again changes nothing
    EXPECT_EQ(listener.changed, c.told);
  }
}

TEST_F(TranslucentControls, EnableChangesRefreshTheLookOnce) {
  LoneControl lone(true);
  ASSERT_NE(lone.child, nullptr);
  RecordingListener listener;
  ProbeButton button;
  ASSERT_TRUE(button.SubclassWindow(lone.child));
  button.SetRenderListener(&listener);
  ASSERT_FALSE(button.IsDisabled());

  struct Step {
    const char* name;
    std::function<void()> act;
    int refreshes;  // in all, after the step
    bool disabled;
  };
  const Step steps[] = {
      {"enabled while enabled", [&] { ::SendMessageW(lone.child, WM_ENABLE, TRUE, 0); }, 0, false},
      {"enabled (any non-zero) while enabled", [&] { ::SendMessageW(lone.child, WM_ENABLE, 2, 0); }, 0, false},
      {"disable", [&] { ::EnableWindow(lone.child, FALSE); }, 1, true},
      {"disabled while disabled", [&] { ::SendMessageW(lone.child, WM_ENABLE, FALSE, 0); }, 1, true},
      {"disable again", [&] { ::EnableWindow(lone.child, FALSE); }, 1, true},
      {"enable", [&] { ::EnableWindow(lone.child, TRUE); }, 2, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(button.refreshes, s.refreshes);
    EXPECT_EQ(button.IsDisabled(), s.disabled);
  }
}

TEST_F(TranslucentControls, HoverShowsTheHoverPictureOrElseTheNormalOne) {
  struct Case {
    const char* name;
    StateImageIds pictures;
    bool hoverPictureShown;
  };
  const Case cases[] = {
      {"with a hover picture", kStartDownloadPictures, true},
      {"hover slot empty", {186, 0, 0, 141, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    ProbeButton& start = dialog->Button(kStartButton);
    ASSERT_TRUE(start.LoadStateImages(c.pictures));
    const Frame normalFrame = dialog->Compose();
    Gdiplus::Image* normal = start.ShownImage();
    ASSERT_NE(normal, nullptr);

    ::SendMessageW(start.Hwnd(), WM_MOUSEHOVER, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(start.IsHovering());
    ASSERT_NE(start.ShownImage(), nullptr);
    EXPECT_EQ(start.ShownImage() != normal, c.hoverPictureShown);
    EXPECT_EQ(dialog->Compose() != normalFrame, c.hoverPictureShown);

    ::SendMessageW(start.Hwnd(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(start.IsHovering());
    EXPECT_EQ(start.ShownImage(), normal);
  }
}

TEST_F(TranslucentControls, ReleaseOutsideClearsHoverAndDoesNotClick) {
  struct Case {
    const char* name;
    POINT release;
    bool clicked;
    bool hoveringAfter;
  };
  const Case cases[] = {
      {"inside", {20, 20}, true, true},
      {"outside, left above", {-20, -20}, false, false},
      {"outside, right below", {200, 100}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    ProbeButton& start = dialog->Button(kStartButton);
    const HWND hwnd = start.Hwnd();
    Gdiplus::Image* normal = start.ShownImage();
    ::SendMessageW(hwnd, WM_MOUSEHOVER, 0, MAKELPARAM(20, 20));
    ::SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
    EXPECT_TRUE(start.IsPressed());
    Gdiplus::Image* pressed = start.ShownImage();
    EXPECT_NE(pressed, normal);
    ::SendMessageW(hwnd, WM_LBUTTONUP, 0,
                   MAKELPARAM(static_cast<WORD>(static_cast<short>(c.release.x)),
                              static_cast<WORD>(static_cast<short>(c.release.y))));
    EXPECT_FALSE(start.IsPressed());
    EXPECT_EQ(start.IsHovering(), c.hoveringAfter);
    if (!c.hoveringAfter) EXPECT_EQ(start.ShownImage(), normal);
    const auto clicks = std::count(dialog->commands.begin(), dialog->commands.end(),
                                   std::make_pair(static_cast<WORD>(kStartButton), static_cast<WORD>(BN_CLICKED)));
    EXPECT_EQ(clicks, c.clicked ? 1 : 0);
  }
}

TEST_F(TranslucentControls, StatePicturesWithoutANormalPictureAreRefused) {
  auto dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  ProbeButton& start = dialog->Button(kStartButton);
  const RECT before = RectInParent(start.Hwnd());
  struct Case {
    const char* name;
    StateImageIds pictures;
  };
  const Case cases[] = {{"normal id 0", {0, 0, 184, 141, 0}}, {"normal id without a picture", {9999, 0, 184, 141, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start.LoadStateImages(kStartDownloadPictures));
    EXPECT_FALSE(start.LoadStateImages(c.pictures));
    EXPECT_EQ(start.ShownImage(), nullptr);
    const RECT after = RectInParent(start.Hwnd());
    EXPECT_TRUE(::EqualRect(&before, &after)) << "the window keeps its size";
  }
}

// ---------------------------------------------------------------------------
// The companion

class TranslucentCompanion : public UiRendererTest {};

TEST_F(TranslucentCompanion, SitsAtItsOffsetWithTheClientSizeAfterMovesAndSizes) {
  auto dialog = MakeDialog(true);
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(dialog->Companion(), nullptr);
  const HWND main = dialog->Hwnd();
  const HWND companion = dialog->Companion()->Hwnd();
  ASSERT_TRUE(::IsWindowVisible(companion));

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    POINT origin{0, 0};
    ::ClientToScreen(main, &origin);
    RECT client{};
    ::GetClientRect(main, &client);
    RECT placed{};
    ::GetWindowRect(companion, &placed);
    EXPECT_EQ(placed.left, origin.x + CTranslucentDialog::kCompanionOffsetX);
    EXPECT_EQ(placed.top, origin.y + CTranslucentDialog::kCompanionOffsetY);
    EXPECT_EQ(placed.right - placed.left, client.right);
    EXPECT_EQ(placed.bottom - placed.top, client.bottom);
  };
  check("after creation");
  ::SetWindowPos(main, nullptr, 37, 41, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  check("after a move");
  ::SetWindowPos(main, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  check("after a resize");
  ::MoveWindow(main, 80, 20, 800, 590, TRUE);
  check("after a move and resize");
}

}  // namespace
}  // namespace cv
