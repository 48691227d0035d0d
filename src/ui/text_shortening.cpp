/*
 * Implements the windowless rules of the drawn button declared in its header: the text shortened
 * for drawing, the picture slot a state shows, and the check state after a release inside; the
 * shortening template is built here for wchar_t and char16_t only.
 */
#include "ui/text_shortening.h"

namespace cv {

template <typename CharT>
std::basic_string<CharT> ShortenButtonText(std::basic_string_view<CharT> text) {
  using String = std::basic_string<CharT>;
  if (text.size() <= kMaxWholeTextLength) return String(text);
  const std::size_t dot = text.rfind(static_cast<CharT>('.'));
  if (dot == std::basic_string_view<CharT>::npos || dot < 6) return String(text);
  // For "LongInstallerName_v2.exe" (24 units, last "." at index 20): "LongInstal" + "..." + the
  // text from index 18, "v2.exe", gives "LongInstal...v2.exe", 19 units.
  String shortened(text.substr(0, 10));
  for (int i = 0; i < 3; ++i) shortened.push_back(static_cast<CharT>('.'));
  shortened.append(text.substr(dot - 2));
  return shortened;
}

template std::basic_string<wchar_t> ShortenButtonText<wchar_t>(std::basic_string_view<wchar_t>);
template std::basic_string<char16_t> ShortenButtonText<char16_t>(std::basic_string_view<char16_t>);

ButtonSlot ChooseButtonSlot(const ButtonVisualState& state, const std::array<bool, kButtonSlotCount>& present) {
  ButtonSlot slot = kSlotNormal;
  if (state.hovering) {
    // Pressed counts only while hovering: pressed but not hovering falls through to disabled,
    // checked or normal.
    slot = state.pressed ? kSlotPressed : kSlotHover;
  } else if (state.disabled) {
    slot = kSlotDisabled;
  } else if (state.checked) {
    slot = kSlotChecked;
  }
  return present[slot] ? slot : kSlotNormal;
}

bool CheckedAfterReleaseInside(bool checked, unsigned long style) {
  switch (style & 0xFFu) {
    case 2:  // check box
    case 3:  // automatic check box
    case 4:  // radio button
    case 9:  // automatic radio button
      return !checked;
    default:
      return false;
  }
}

}  // namespace cv
