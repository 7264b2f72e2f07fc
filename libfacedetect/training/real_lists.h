// The evaluation's lists of real pictures, read from their tab-separated
// files: the face-free photographs with the part each belongs to
// (real_photos.tsv) and the hand-measured face boxes (real_faces.tsv).
// Paths are relative to the face_images folder of scripts/face_images.sh.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "libfacedetect/training/matching.h"
#include "platform/input_file.h"

namespace fd_eval {

// One face-free photograph; the training part may feed negative mining, the
// held-out part never does.
struct RealPhoto {
  std::string file;
  bool heldOut = false;
};

// One measured face. A don't-care face (its note starts with "dont-care",
// or its side is under the detector's smallest 20 px) is neither a miss
// when no box finds it nor a false face when one does.
struct RealFace {
  std::string image;
  Box box;
  bool dontCare = false;
  std::string note;
};

// The pictures of the faces list, each with its faces in the list's order,
// pictures in the order they first appear.
struct RealPicture {
  std::string image;
  std::vector<RealFace> faces;
};

// Both readers want a header row first (real_photos.tsv: `file`, `part`,
// then any columns; real_faces.tsv: `image`, `box_x`, `box_y`, `box_side`,
// `note`) and skip empty lines. On a malformed row they return false with
// `name:line: what` in *error, *out holding the rows before it. A photograph
// listed twice is an error, whatever its parts.
bool readRealPhotos(std::istream& in, const std::string& name, std::vector<RealPhoto>* out, std::string* error);
bool readRealFaces(std::istream& in, const std::string& name, std::vector<RealFace>* out, std::string* error);

// The lists as inputs of a tool: the committed ones hold a few dozen rows;
// ten thousand rows of a kilobyte each is far beyond any list of pictures
// measured by hand, so a larger file (or an endless one) is no list.
constexpr uint64_t kMaxListBytes = 10000 * 1024;
constexpr platform::InputFormat kRealPhotosList{"list of real photographs", kMaxListBytes,
                                                platform::EmptyInput::kAllowed};
constexpr platform::InputFormat kRealFacesList{"list of real faces", kMaxListBytes, platform::EmptyInput::kAllowed};

// The same from the file named path, read whole first: a folder, a missing
// or an unreadable file, or one larger than kMaxListBytes gives the shared
// reader's reason ("PATH: ...").
bool readRealPhotosFile(const std::string& path, std::vector<RealPhoto>* out, std::string* error);
bool readRealFacesFile(const std::string& path, std::vector<RealFace>* out, std::string* error);

std::vector<RealPicture> groupByPicture(const std::vector<RealFace>& faces);

}  // namespace fd_eval
