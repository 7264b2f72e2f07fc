#include <cstdlib>
#include <mutex>

#include "face_common/renderer/synthetic_face_paint.h"

namespace facesynth {

namespace {

// The face-free photographs among the Debian pictures (scripts/face_images.sh);
// the cat's face and the two of a person are for the detector's evaluation.
const char* const kPhotos[] = {"brick.png", "grass.png", "gravel.png", "coffee.png", "motorcycle_left.png",
                               "page.png",  "text.png",  "moon.png",   "coins.png",  "color.png",
                               "ihc.png",   "cell.png",  "clock_motion.png", "logo.png"};
constexpr int kPhotoCount = sizeof(kPhotos) / sizeof(kPhotos[0]);

}  // namespace

std::string images_dir() {
  const char* dir = std::getenv("FACE_IMAGES_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/local/share/face_images";
}

int background_photo_count() { return kPhotoCount; }

const faceio::Picture& background_photo(int index) {
  // Loaded once for the process; a folder that lacks a photograph is asked
  // again on the next call, so that a setup run in between is seen.
  static std::mutex mutex;
  static faceio::Picture photos[kPhotoCount];  // guarded by mutex until loaded
  static bool loaded[kPhotoCount] = {};
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded[index]) {
    std::string error;
    if (!faceio::read_png(images_dir() + "/" + kPhotos[index], &photos[index], &error))
      throw MissingPhotos("background photographs are missing (" + error + "): run scripts/setup.sh");
    loaded[index] = true;
  }
  return photos[index];
}

}  // namespace facesynth
