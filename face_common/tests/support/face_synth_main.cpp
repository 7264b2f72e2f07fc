// Shows synthetic faces as pictures, with their labels.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"

namespace {

using namespace facesynth;

int usage(const char* why) {
  std::fprintf(stderr,
               "face_synth: %s\n"
               "usage: face_synth render --identity I|mean --render R --out FILE [--labels FILE]\n"
               "         [--format pgm] [--size N] [--variation full|mild] [--yaw D] [--pitch D]\n"
               "         [--roll D] [--fov DEG]\n",
               why);
  return 2;
}

bool parse_number(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(v == v)) return false;
  *out = v;
  return true;
}

bool parse_seed(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Writes through a temporary file so that a failed write leaves nothing half done.
bool write_atomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string labels_tsv(const std::string& image, const Identity& id, const FaceLabels& l) {
  std::string h = "image\tface\tidentity\tis_face\tbox_x\tbox_y\tbox_side\tyaw\tpitch\troll";
  for (int i = 0; i < kLandmarks; ++i) {
    const std::string p = "\tp" + std::to_string(i);
    h += p + "_x" + p + "_y" + p + "_vis";
  }
  h += "\tsmile\teyes_closed\tmouth_open\tage\tgender\tglasses\toccluder\toccluded\tfocal\tcx\tcy\ttx\tty\ttz\n";
  std::string r = image + "\t0\t" + (id.mean ? std::string("mean") : std::to_string(id.seed)) + "\t1";
  r += "\t" + fmt("%.3f", l.box_x) + "\t" + fmt("%.3f", l.box_y) + "\t" + fmt("%.3f", l.box_side);
  r += "\t" + fmt("%.2f", l.pose.yaw) + "\t" + fmt("%.2f", l.pose.pitch) + "\t" + fmt("%.2f", l.pose.roll);
  int covered = 0;
  for (int i = 0; i < kLandmarks; ++i) {
    r += "\t" + fmt("%.3f", l.points[static_cast<size_t>(2 * i)]) + "\t" + fmt("%.3f", l.points[static_cast<size_t>(2 * i + 1)]);
    r += "\t" + std::to_string(l.visibility[static_cast<size_t>(i)]);
    if (l.visibility[static_cast<size_t>(i)] == kCovered) ++covered;
  }
  r += "\t0.00\t0.00\t0.00\t" + fmt("%.2f", id.age) + "\t" + fmt("%.2f", id.gender) + "\tnone\tnone\t" +
       fmt("%.3f", covered / static_cast<double>(kLandmarks));
  r += "\t" + fmt("%.3f", l.camera.focal) + "\t" + fmt("%.3f", l.camera.cx) + "\t" + fmt("%.3f", l.camera.cy);
  r += "\t" + fmt("%.3f", l.translation.x) + "\t" + fmt("%.3f", l.translation.y) + "\t" + fmt("%.3f", l.translation.z) + "\n";
  return h + r;
}

int render(const std::vector<std::string>& args) {
  std::string identity_arg, render_arg, out, labels, format = "pgm", variation = "full";
  double size = 128, yaw = 0, pitch = 0, roll = 0, fov = 0;
  bool has_yaw = false, has_pitch = false, has_roll = false, has_fov = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usage(("missing value of " + a).c_str());
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--identity") identity_arg = v;
    else if (a == "--render") render_arg = v;
    else if (a == "--out") out = v;
    else if (a == "--labels") labels = v;
    else if (a == "--format") format = v;
    else if (a == "--variation") variation = v;
    else if (a == "--size") ok = parse_number(v, &size);
    else if (a == "--yaw") ok = has_yaw = parse_number(v, &yaw);
    else if (a == "--pitch") ok = has_pitch = parse_number(v, &pitch);
    else if (a == "--roll") ok = has_roll = parse_number(v, &roll);
    else if (a == "--fov") ok = has_fov = parse_number(v, &fov);
    else return usage(("unknown option " + a).c_str());
    if (!ok) return usage(("bad value of " + a).c_str());
  }
  uint64_t identity_seed = 0, render_seed = 0;
  if (identity_arg.empty() || (identity_arg != "mean" && !parse_seed(identity_arg, &identity_seed)))
    return usage("--identity is a number or mean");
  if (!parse_seed(render_arg, &render_seed)) return usage("--render is a number");
  if (out.empty()) return usage("--out is needed");
  if (format != "pgm") return usage("--format: only pgm is drawn so far");
  if (variation != "full" && variation != "mild") return usage("--variation is full or mild");
  const int n = static_cast<int>(size);
  if (n != size || n < 24 || n > 1024 || n % 2 != 0) return usage("--size is even, 24 to 1024");
  if (std::fabs(yaw) > 90 || std::fabs(pitch) > 30 || std::fabs(roll) > 30)
    return usage("yaw is within -90..90, pitch and roll within -30..30");
  if (has_fov && (fov < 1 || fov > 120)) return usage("--fov is 1 to 120 degrees");

  const Identity id = identity_arg == "mean" ? mean_identity() : make_identity(identity_seed);
  RenderParams r = make_render(render_seed, variation == "mild" ? Variation::kMild : Variation::kFull);
  if (has_yaw) r.pose.yaw = yaw;
  if (has_pitch) r.pose.pitch = pitch;
  if (has_roll) r.pose.roll = roll;
  if (has_fov) r.fov = fov;
  const HeadMesh head = build_head(id);
  const FaceLabels l = place_in_crop(head, r, n);
  const GreyImage img = draw_grey(id, head, r, l);
  std::string pgm = "P5\n" + std::to_string(n) + " " + std::to_string(n) + "\n255\n";
  pgm.append(reinterpret_cast<const char*>(img.pixels.data()), img.pixels.size());
  if (!write_atomically(out, pgm)) {
    std::fprintf(stderr, "face_synth: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  if (!labels.empty()) {
    const size_t slash = out.find_last_of('/');
    const std::string image = slash == std::string::npos ? out : out.substr(slash + 1);
    if (!write_atomically(labels, labels_tsv(image, id, l))) {
      std::fprintf(stderr, "face_synth: cannot write %s: %s\n", labels.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "render") return render(args);
  return usage(("unknown command " + cmd).c_str());
}
