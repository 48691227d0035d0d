// The drawn button's rules that need no window: text shortening, the choice
// of the shown picture, and the check state after a release inside.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ui/text_shortening.h"

namespace cv {
namespace {

// Per the cases, text of up to 19 units, or without a dot, is drawn whole. Longer text whose last
// dot is at index 6 or later becomes its first 10 units, then "...", then everything from two
// units before that last dot. A last dot at index 5 or earlier leaves the text whole.
TEST(UiRules, TextShorteningTable) {
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring drawn;
  };
  // Worked example: 30 characters with the dot at 26 gives "abcdefghij" + "..." + "yz.pak",
  // starting at index 24. With the dot at 6, the tail starts at index 4, so it overlaps the head.
  const Case cases[] = {
      {"empty", L"", L""},
      {"19 characters drawn whole", L"abcdefghi.klmnopqrs", L"abcdefghi.klmnopqrs"},
      {"19 characters without a dot", L"0123456789abcdefghi", L"0123456789abcdefghi"},
      {"30 characters, last dot at 26", L"abcdefghijklmnopqrstuvwxyz.pak", L"abcdefghij...yz.pak"},
      {"the last dot counts, not the first", L"ab.defghijklmnopqrstuvwxyz.pak", L"ab.defghij...yz.pak"},
      {"25 characters without a dot", L"abcdefghijklmnopqrstuvwxy", L"abcdefghijklmnopqrstuvwxy"},
      {"20 characters, only dot at 5", L"abcde.ghijklmnopqrst", L"abcde.ghijklmnopqrst"},
      {"20 characters, only dot at 6", L"abcdef.hijklmnopqrst", L"abcdef.hij...ef.hijklmnopqrst"},
      {"Chinese folder label", L"保存路径:D:\\Corvella极速下载\\安装程序.exe", L"保存路径:D:\\Co...程序.exe"},
      {"Chinese status with dots early", L"检测中...约3-5分钟,请耐心等待下载完成",
       L"检测中...约3-5分钟,请耐心等待下载完成"},
      {"short Chinese", L"请设置下载路径", L"请设置下载路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenButtonText(c.text), c.drawn);
  }
}

// The lengths here count char16_t units, so a surrogate pair counts as two.
TEST(UiRules, TextShorteningCountsUtf16CodeUnits) {
  // U+1F600 takes two UTF-16 code units.
  const std::u16string nineteen = u"abcdefghijklmno\U0001F600.a";  // 15 + 2 + 2 = 19 units
  EXPECT_EQ(ShortenButtonText<char16_t>(nineteen), nineteen);
  // 10 letters plus the 2-unit emoji plus "klmn" puts the dot at 16. The head cut at 10 falls
  // before the emoji, and the tail "mn.txt" starts at unit 14.
  const std::u16string twenty = u"abcdefghij\U0001F600klmn.txt";  // dot at 16
  EXPECT_EQ(ShortenButtonText<char16_t>(twenty), u"abcdefghij...mn.txt");
}

// Per the cases, hovering picks pressed (when also pressed) or hover, and outranks disabled and
// checked. Disabled outranks checked. A press without hovering shows normal.
TEST(UiRules, ButtonSlotChoiceTable) {
  using P = std::array<bool, kButtonSlotCount>;
  // One flag per slot: whether that picture exists.
  const P all{true, true, true, true, true};
  const P normalOnly{true, false, false, false, false};
  const P mainWindow{true, false, true, true, false};  // normal / hover / pressed, as every button here
  struct Case {
    const char* name;
    ButtonVisualState state;
    P present;
    ButtonSlot slot;
  };
  // A chosen slot whose picture is missing falls straight to normal, never to the next-ranked
  // slot.
  const Case cases[] = {
      {"rest", {}, all, kSlotNormal},
      {"hover", {.hovering = true}, all, kSlotHover},
      {"pressed while hovering", {.hovering = true, .pressed = true}, all, kSlotPressed},
      {"pressed after the mouse left", {.pressed = true}, all, kSlotNormal},
      {"disabled", {.disabled = true}, all, kSlotDisabled},
      {"hover outranks disabled", {.hovering = true, .disabled = true}, all, kSlotHover},
      {"checked", {.checked = true}, all, kSlotChecked},
      {"disabled outranks checked", {.disabled = true, .checked = true}, all, kSlotDisabled},
      {"hover outranks checked", {.hovering = true, .checked = true}, all, kSlotHover},
      {"empty hover slot", {.hovering = true}, normalOnly, kSlotNormal},
      {"empty pressed slot falls to normal, not hover", {.hovering = true, .pressed = true},
       P{true, false, true, false, false}, kSlotNormal},
      {"empty disabled slot", {.disabled = true}, mainWindow, kSlotNormal},
      {"empty checked slot", {.checked = true}, mainWindow, kSlotNormal},
      {"main window button hovered", {.hovering = true}, mainWindow, kSlotHover},
      {"main window button pressed", {.hovering = true, .pressed = true}, mainWindow, kSlotPressed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseButtonSlot(c.state, c.present), c.slot);
  }
}

// Per the cases, only check boxes (0x2, 0x3) and radio buttons (0x4, 0x9) become checked when
// released from unchecked. Every listed style ends unchecked when released from checked.
TEST(UiRules, CheckedAfterReleaseInsideByStyleType) {
  struct Case {
    unsigned long style;
    bool fromUnchecked;
    bool fromChecked;
  };
  // Only the type bits matter: 0x50010003 behaves as 0x3 and 0x102 as 0x2.
  const Case cases[] = {
      {0x0, false, false},                  // push button
      {0x1, false, false},                  // default push button
      {0x2, true, false},                   // check box
      {0x3, true, false},                   // automatic check box
      {0x4, true, false},                   // radio button
      {0x9, true, false},                   // automatic radio button
      {0x5, false, false},                  // three-state
      {0x50010000ul, false, false},         // WS_CHILD | WS_VISIBLE | WS_TABSTOP push button
      {0x50010003ul, true, false},          // the same with the automatic check-box type
      {0x100 | 0x2, true, false},           // alignment bits above the low eight are ignored
  };
  // Each style is checked from both starting states.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(CheckedAfterReleaseInside(false, c.style), c.fromUnchecked);
    EXPECT_EQ(CheckedAfterReleaseInside(true, c.style), c.fromChecked);
  }
}

}  // namespace
}  // namespace cv
