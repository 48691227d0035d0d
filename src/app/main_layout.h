// Where the main window's drawn controls sit, what they show and how they
// start: shared by the window and the frame bench, so that the bench measures
// the window players see.
#pragma once

#include <cstdint>

#include "workflow/surface.h"

namespace cv {

// A control's place in the window's client area, in pixels.
struct ControlPlace {
  int left;
  int top;
  int width;
  int height;
};

struct ButtonLayout {
  int id;
  ControlPlace place;
  StateImageIds pictures;
  std::uint32_t textColor;  // 0xAARRGGBB; 0: the control shows no text
  bool disabled;            // its first state
};

// In attach (draw) order: these three, then the progress bar, then the rest.
inline constexpr ButtonLayout kLayoutBeforeBar[] = {
    {kGamePageButton, {107, 265, 133, 121}, {134, 0, 134, 157, 0}, 0, false},
    {kMinimizeButton, {685, 125, 26, 29}, {152, 0, 154, 152, 0}, 0, false},
    {kCloseButton, {718, 125, 26, 29}, {131, 0, 133, 131, 0}, 0, false},
};
inline constexpr ControlPlace kProgressBarPlace{193, 464, 359, 21};
inline constexpr unsigned kProgressTrackImage = 138;
inline constexpr unsigned kProgressFillImage = 139;
inline constexpr ButtonLayout kLayoutAfterBar[] = {
    {kStatusLabel, {456, 443, 144, 16}, {144, 0, 144, 144, 0}, 0xFFFFFFFF, true},
    {kFolderLabel, {122, 444, 268, 15}, {155, 0, 155, 155, 0}, 0xFFFFFFFF, false},
    {kFolderButton, {400, 445, 24, 14}, {145, 0, 145, 145, 0}, 0, true},
    {kStartButton, {612, 434, 146, 75}, kStartDownloadPictures, 0, true},
    {kPercentLabel, {557, 467, 37, 14}, {176, 0, 176, 176, 0}, 0xF1FEF3FF, true},
    {kServiceButton, {123, 492, 66, 21}, {201, 0, 201, 201, 0}, 0, false},
};

// Size of the labels' text, in pixels.
inline constexpr float kLabelFontSize = 12.0f;

}  // namespace cv
