// Rules of the drawn button that need no window: how a long text is shortened
// for drawing, which state picture is shown, and what a release inside does to
// the check state.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace cv {

// Texts longer than this many code units are shortened for drawing.
inline constexpr std::size_t kMaxWholeTextLength = 19;

// The text a drawn button shows for its window text. A text of up to 19 code
// units is drawn whole. A longer one becomes its first 10 code units, "...",
// and the text from two code units before its last "." to the end, provided
// that "." sits at index 6 or later; otherwise it is drawn whole, however
// long. Code units are those of the string type: UTF-16 for wchar_t on
// Windows and for char16_t.
template <typename CharT>
std::basic_string<CharT> ShortenButtonText(std::basic_string_view<CharT> text);

extern template std::basic_string<wchar_t> ShortenButtonText<wchar_t>(std::basic_string_view<wchar_t>);
extern template std::basic_string<char16_t> ShortenButtonText<char16_t>(std::basic_string_view<char16_t>);

inline std::wstring ShortenButtonText(const std::wstring& text) {
  return ShortenButtonText<wchar_t>(std::wstring_view(text));
}

// Picture slots of a drawn button.
enum ButtonSlot : unsigned {
  kSlotNormal = 0,
  kSlotDisabled = 1,
  kSlotHover = 2,
  kSlotPressed = 3,
  kSlotChecked = 4,
  kButtonSlotCount = 5,
};

struct ButtonVisualState {
  bool hovering = false;
  bool pressed = false;
  bool disabled = false;
  bool checked = false;
};

// The slot whose picture a button shows. Hovering outranks disabled, disabled
// outranks checked; a chosen slot without a picture falls back to the normal
// one. `present[i]` tells whether slot i holds a picture.
ButtonSlot ChooseButtonSlot(const ButtonVisualState& state, const std::array<bool, kButtonSlotCount>& present);

// The check state after a release of the left button inside the control:
// check-box and radio-button types (low eight bits of the style 2, 3, 4 or 9)
// flip it, every other type clears it.
bool CheckedAfterReleaseInside(bool checked, unsigned long style);

}  // namespace cv
