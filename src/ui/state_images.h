// The skin pictures of a drawn button's five states.
#pragma once

namespace cv {

// Skin ids of a drawn button's five states; 0 means no picture.
struct StateImageIds {
  unsigned normal = 0;
  unsigned disabled = 0;
  unsigned hover = 0;
  unsigned pressed = 0;
  unsigned checked = 0;
  bool operator==(const StateImageIds&) const = default;
};

}  // namespace cv
