/*
 * Turns tab-separated text into lists of photographs and measured faces, and gathers the faces by
 * picture. The path readers load a whole file and pass it on as a stream to the stream readers.
 * Those give one shared loop the header they need and a callback that checks a row and appends it.
 * The loop alone counts lines and builds the error text, so a callback returns just the reason,
 * and the first reason ends the reading.
 */
#include "libfacedetect/training/real_lists.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "platform/input_file.h"

namespace fd_eval {
namespace {

// A row with n tabs gives n + 1 fields, empty ones included: "a\t" gives "a" and "", and an empty
// row gives one empty field, so element 0 exists.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = row.find('\t', start);
    out.push_back(row.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// The whole text must be used up: "12px" stops at 'p' and fails. strtod also takes "nan" and
// "inf", which the finite test refuses. *value may be overwritten even on failure.
bool number(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(*value);
}

// Reads the rows after a header whose first columns must be `columns`;
// `row` takes each row's fields and returns an error text or "".
template <typename Row>
bool readRows(std::istream& in, const std::string& name, const std::vector<std::string>& columns, Row row,
              std::string* error) {
  std::string text;
  int line = 1;
  auto failAt = [&](const std::string& what) {
    *error = name + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  if (!std::getline(in, text)) return failAt("empty, expected a header row");
  // With CRLF line ends the last column would otherwise read "part\r" and not match.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::vector<std::string> header = fields(text);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c >= header.size() || header[c] != columns[c]) {
      return failAt("column " + std::to_string(c + 1) + " of the header must be '" + columns[c] + "'");
    }
  }
  while (std::getline(in, text)) {
    // Counted before blank rows are skipped, so errors give the line as an editor shows it.
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    const std::string what = row(fields(text));
    if (!what.empty()) return failAt(what);
  }
  // getline ends the loop alike at the end of the data and on a failed read; only bad() tells a
  // cut-off list from a complete one.
  if (in.bad()) return failAt("read error");
  return true;
}

}  // namespace

bool readRealPhotos(std::istream& in, const std::string& name, std::vector<RealPhoto>* out, std::string* error) {
  out->clear();
  std::set<std::string> seen;
  return readRows(in, name, {"file", "part"}, [&](const std::vector<std::string>& f) -> std::string {
    if (f.size() < 2) return "expected a file and its part";
    if (f[0].empty()) return "empty file name";
    if (f[1] != "training" && f[1] != "held-out") return "part '" + f[1] + "' is neither 'training' nor 'held-out'";
    if (!seen.insert(f[0]).second) return f[0] + " is listed twice";
    out->push_back({f[0], f[1] == "held-out"});
    return "";
  }, error);
}

bool readRealFaces(std::istream& in, const std::string& name, std::vector<RealFace>* out, std::string* error) {
  out->clear();
  return readRows(in, name, {"image", "box_x", "box_y", "box_side", "note"},
                  [&](const std::vector<std::string>& f) -> std::string {
    // The note may be left out, so four fields are enough.
    if (f.size() < 4) return "expected an image, box_x, box_y and box_side";
    if (f.size() > 5) return "more than five columns (a tab in the note?)";
    RealFace face;
    face.image = f[0];
    if (face.image.empty()) return "empty image name";
    if (!number(f[1], &face.box.x) || !number(f[2], &face.box.y) || !number(f[3], &face.box.side)) {
      return "the box is not three numbers";
    }
    if (face.box.side <= 0) return "the box side must be positive";
    if (f.size() == 5) face.note = f[4];
    // rfind from position 0 tests the prefix only: "dont-care: blurred" counts, "maybe dont-care"
    // does not.
    face.dontCare = face.note.rfind("dont-care", 0) == 0 || face.box.side < 20;
    out->push_back(face);
    return "";
  }, error);
}

namespace {

template <typename Reader, typename Item>
bool readFile(const std::string& path, const platform::InputFormat& format, Reader reader, std::vector<Item>* out,
              std::string* error) {
  std::string text;
  if (!platform::read_input_file(path, format, &text, error)) return false;
  std::istringstream in(text);
  return reader(in, path, out, error);
}

}  // namespace

bool readRealPhotosFile(const std::string& path, std::vector<RealPhoto>* out, std::string* error) {
  return readFile(path, kRealPhotosList, readRealPhotos, out, error);
}

bool readRealFacesFile(const std::string& path, std::vector<RealFace>* out, std::string* error) {
  return readFile(path, kRealFacesList, readRealFaces, out, error);
}

// Rows of one picture need not be adjacent: images a, b, a give a with two faces, then b with one.
// The linear search keeps first-seen order, at a cost that grows with faces times pictures.
std::vector<RealPicture> groupByPicture(const std::vector<RealFace>& faces) {
  std::vector<RealPicture> out;
  for (const RealFace& f : faces) {
    size_t k = 0;
    while (k < out.size() && out[k].image != f.image) ++k;
    if (k == out.size()) out.push_back({f.image, {}});
    out[k].faces.push_back(f);
  }
  return out;
}

}  // namespace fd_eval
