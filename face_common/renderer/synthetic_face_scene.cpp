/*
 * Turns seeds and requests into labelled pictures: single crops, frames with several people,
 * moving sequences and multi-threaded batches, with labels written as tab-separated rows. On the
 * way to a picture a seed draws the parameters, the request overrides them, the head comes from a
 * shared cache, placing it on a camera gives the labels, and the drawing step returns pixels and
 * labels together. Frames and sequences read one seeded generator in a fixed order, so adding or
 * moving a draw changes those after it. Batch threads share an atomic counter, and an identity's
 * heads leave the cache once its last crop is drawn.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "face_common/renderer/synthetic_face.h"
#include "platform/testing/deterministic_math.h"

namespace facesynth {

// Draws the full set of parameters first and then replaces those the request holds, so fixing the
// yaw, say, leaves the other values of the same seed as they were.
RenderParams make_render(uint64_t seed, const RenderRequest& request) {
  RenderParams r = make_render(seed, request.variation);
  if (request.yaw) r.pose.yaw = *request.yaw;
  if (request.pitch) r.pose.pitch = *request.pitch;
  if (request.roll) r.pose.roll = *request.roll;
  if (request.fov) r.fov = *request.fov;
  if (request.smile) r.expression.smile = *request.smile;
  if (request.eyes_closed) r.expression.eyes_closed = *request.eyes_closed;
  if (request.mouth_open) r.expression.mouth_open = *request.mouth_open;
  if (request.glasses) r.glasses = *request.glasses;
  if (request.occluder) r.occluder = *request.occluder;
  return r;
}

// Returns the head for an identity, building it on a miss. The caller shares ownership, so a head
// stays alive for its holders after the cache drops it.
std::shared_ptr<const HeadMesh> HeadCache::get(const Identity& identity) {
  // Hair style and facial hair share one number: style 2 with facial hair 3 gives 19. This stays
  // unique only while the facial hair values are below 8.
  const Key key{identity.seed, identity.mean, identity.sibling ? identity.sibling_of : ~0ull,
                static_cast<int>(identity.hair_style) * 8 + static_cast<int>(identity.facial_hair)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      // Splicing moves the entry to the front, the most recently used end, without invalidating
      // list iterators, so the one stored in the map stays good.
      ages_.splice(ages_.begin(), ages_, it->second.age);
      return it->second.head;
    }
  }
  // Built outside the lock: two threads may build the same head, and both
  // builds give the same bits.
  auto head = std::make_shared<const HeadMesh>(build_head(identity));
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again because another thread may have stored this head while the lock was free. Its
  // copy wins, which also keeps the key from entering the age list twice.
  auto it = map_.find(key);
  if (it != map_.end()) return it->second.head;
  ages_.push_front(key);
  map_[key] = Entry{head, ages_.begin()};
  // The back of the list is the entry unused for longest. Map and list lose the same key together,
  // so they keep matching.
  while (map_.size() > capacity_) {
    map_.erase(ages_.back());
    ages_.pop_back();
  }
  return head;
}

// Drops the heads of this seed in every style, since only the first part of the key is compared.
// It walks the whole age list.
void HeadCache::release(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = ages_.begin(); it != ages_.end();) {
    if (std::get<0>(*it) != seed) {
      ++it;
      continue;
    }
    // The map goes first: the key is read from the list node that the next statement frees.
    map_.erase(*it);
    it = ages_.erase(it);
  }
}

size_t HeadCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.size();
}

HeadCache& shared_heads() {
  // The language initialises a local static once even when several threads arrive together, so
  // they all get the same cache.
  static HeadCache cache;
  return cache;
}

namespace {

// Needs heads[i] to belong to records[i]. Labels are copied in before drawing and copied back
// after it, so what the drawing changes in them reaches the caller.
Rendered draw(std::vector<FaceRecord> records, const std::vector<std::shared_ptr<const HeadMesh>>& heads,
              const Camera& camera, uint64_t seed, const RenderRequest& request) {
  std::vector<PlacedFace> placed;
  // These entries point into records, which therefore must not grow or be moved until the labels
  // are copied back.
  for (size_t i = 0; i < records.size(); ++i) placed.push_back({&records[i].identity, heads[i].get(), records[i].labels});
  Rendered out;
  // Without a requested mask a null pointer is passed and out.mask is left alone; turn_rendered
  // tells the two cases apart by whether its pixels are empty.
  out.image = draw_faces(&placed, camera, seed, request.variation, request.draw, request.draw.mask ? &out.mask : nullptr);
  for (size_t i = 0; i < records.size(); ++i) records[i].labels = placed[i].labels;
  out.faces = std::move(records);
  return out;
}

}  // namespace

namespace {

// A quarter turn clockwise of a row-major picture of `channels` bytes a pixel.
template <typename Bytes>
void quarter_turn(int* width, int* height, int channels, Bytes* pixels) {
  // The old size is kept because the new row length is h. In a picture 3 wide and 2 high, pixel
  // (0, 0) lands at index 0 * 2 + 1 = 1, the right end of the new top row.
  const int w = *width, h = *height;
  Bytes out(pixels->size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        out[(static_cast<size_t>(x) * h + (h - 1 - y)) * channels + c] = (*pixels)[(static_cast<size_t>(y) * w + x) * channels + c];
  *pixels = std::move(out);
  *width = h;
  *height = w;
}

}  // namespace

// Applies a quarter turn up to three times, carrying pixels, mask and labels along in each step so
// that they agree. Zero degrees changes nothing.
void turn_rendered(Rendered* r, int degrees) {
  if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
    throw std::invalid_argument("a turn is 0, 90, 180 or 270 degrees");
  for (int k = 0; k < degrees / 90; ++k) {
    // Read before the pixels turn, because quarter_turn swaps width and height and the label
    // formulas need the old height.
    const int h = r->image.height;
    quarter_turn(&r->image.width, &r->image.height, 3, &r->image.pixels);
    if (!r->mask.pixels.empty()) quarter_turn(&r->mask.width, &r->mask.height, 1, &r->mask.pixels);
    for (FaceRecord& f : r->faces) {
      FaceLabels& l = f.labels;
      // Image point (x, y) goes to (h - 1 - y, x); camera point (X, Y, Z) to (-Y, X, Z).
      for (int i = 0; i < kLandmarks; ++i) {
        const double x = l.points[static_cast<size_t>(2 * i)], y = l.points[static_cast<size_t>(2 * i + 1)];
        l.points[static_cast<size_t>(2 * i)] = h - 1 - y;
        l.points[static_cast<size_t>(2 * i + 1)] = x;
      }
      const double bx = l.box_x;
      // The new left edge comes from the old bottom edge. With h = 100 and a box at (10, 20) of
      // side 30, the box moves to (49, 10).
      l.box_x = h - 1 - l.box_y - l.box_side;
      l.box_y = bx;
      std::swap(l.camera.width, l.camera.height);
      std::swap(l.camera.cx, l.camera.cy);
      auto& R = l.rotation;
      // Rotates the matrix's rows as the camera axes turn: the first row becomes the negated
      // second, and the second becomes the old first. The translation below gets the same change.
      for (int c = 0; c < 3; ++c) {
        const double top = R[static_cast<size_t>(c)];
        R[static_cast<size_t>(c)] = -R[static_cast<size_t>(3 + c)];
        R[static_cast<size_t>(3 + c)] = top;
      }
      l.translation = {-l.translation.y, l.translation.x, l.translation.z};
      l.pose.roll += 90.0;
      // Keeps the roll from exceeding 180: 170 becomes 260 and then -100, while exactly 180 stays.
      if (l.pose.roll > 180.0) l.pose.roll -= 360.0;
    }
  }
}

Rendered render_crop(const Identity& identity, uint64_t render_seed, int size, const RenderRequest& request) {
  const RenderParams r = make_render(render_seed, request);
  FaceRecord rec;
  // Restyled before the cache is asked, so that the head fetched and the identity kept in the
  // record have the same style.
  rec.identity = restyle(identity, render_seed);
  auto head = shared_heads().get(rec.identity);
  rec.labels = place_in_crop(*head, r, size);
  return draw({rec}, {head}, rec.labels.camera, render_seed, request);
}

// Face 0 is the given identity and the others are drawn at random; a negative count asks for one
// to three. The `backs` extra heads follow the faces and are marked as not being faces. All share
// the camera made from the first face's field of view.
Rendered render_frame(const Identity& identity, uint64_t render_seed, int width, int height, int faces,
                      double face_size, const RenderRequest& request, int backs) {
  detmath::Rng rng(detmath::mix64(render_seed ^ 0x0F3A5C7E9B1D2F46ull));
  if (faces < 0) faces = 1 + static_cast<int>(rng.below(3));
  const RenderParams first = make_render(render_seed, request);
  const Camera cam = make_camera(width, height, first.fov);
  std::vector<FaceRecord> records;
  std::vector<std::shared_ptr<const HeadMesh>> heads;
  // Keeps the extra people on the same side of the held-out boundary as the given identity, so a
  // frame does not mix the two groups.
  const uint64_t base = identity.seed >= kFirstHeldOutIdentity ? kFirstHeldOutIdentity : 0;
  for (int k = 0; k < faces + backs; ++k) {
    FaceRecord rec;
    rec.identity = k == 0 ? identity : make_identity(base + rng.below(kFirstHeldOutIdentity));
    RenderParams r = k == 0 ? first : make_render(rng.next(), request);
    rec.identity = restyle(rec.identity, r.seed);
    if (k >= faces) {
      // Turned away: yaw 135 to 225, folded into -180..180.
      const double yaw = rng.uniform(135.0, 225.0);
      // Replaces any yaw fixed by the request. A draw of 200 becomes -160; 150 stays.
      r.pose.yaw = yaw > 180.0 ? yaw - 360.0 : yaw;
      rec.is_face = false;
    }
    // The floor of 20 keeps the range below from reversing when the picture is under 40 pixels
    // high.
    const double top = std::max(20.0, height / 2.0);
    const double side = face_size > 0 ? face_size : rng.uniform(20.0, top);
    // Keeps the whole face inside where it fits: width 100 and side 40 give 20 to 80. With side
    // 120 the range shrinks to the single point 60.
    const double x = rng.uniform(side / 2, std::max(side / 2, width - side / 2));
    const double y = rng.uniform(side / 2, std::max(side / 2, height - side / 2));
    heads.push_back(shared_heads().get(rec.identity));
    rec.labels = place_on_camera(*heads.back(), r, cam, x, y, side);
    records.push_back(std::move(rec));
  }
  return draw(std::move(records), heads, cam, render_seed, request);
}

// Makes the scene's random choices up front, then draws the frames in order and hands each to the
// callback. Returns false as soon as the callback does; with no frames it returns true without
// calling it.
bool render_sequence(uint64_t scene, int frames, int width, int height, const RenderRequest& request,
                     const std::function<bool(int, Rendered&&)>& each) {
  detmath::Rng rng(detmath::mix64(scene ^ 0x1B3D5F7092A4C6E8ull));
  const uint64_t base = scene >= kFirstHeldOutIdentity ? kFirstHeldOutIdentity : 0;
  const int faces = 1 + static_cast<int>(rng.below(3));
  // Each face: where and how it starts and ends; frames in between blend.
  struct Path {
    Identity identity;
    std::shared_ptr<const HeadMesh> head;
    RenderParams start, end;
    double x0, y0, x1, y1, side0, side1;
    int blink;  // the frame of the middle of a blink, or -1
  };
  std::vector<Path> paths;
  const RenderParams camera_draw = make_render(scene, request);
  const Camera cam = make_camera(width, height, camera_draw.fov);
  for (int k = 0; k < faces; ++k) {
    Path p;
    p.identity = make_identity(base + rng.below(kFirstHeldOutIdentity));
    p.start = make_render(rng.next(), request);
    p.identity = restyle(p.identity, p.start.seed);
    p.head = shared_heads().get(p.identity);
    // Only pose and expression are taken from this second draw. Everything else stays as at the
    // start, so one head serves the whole path.
    p.end = make_render(rng.next(), request);
    const double top = std::max(20.0, height / 2.0);
    p.side0 = rng.uniform(20.0, top);
    // The size changes by a factor of 0.6 to 1.6, held between 20 and top. At height 400, a start
    // of 150 times 1.6 is cut from 240 to 200.
    p.side1 = std::min(top, std::max(20.0, p.side0 * rng.uniform(0.6, 1.6)));
    // Some faces enter or leave across an edge.
    p.x0 = rng.uniform(-0.2, 1.2) * width;
    p.y0 = rng.uniform(0.2, 0.8) * height;
    p.x1 = rng.uniform(-0.2, 1.2) * width;
    p.y1 = rng.uniform(0.2, 0.8) * height;
    // The floor of 1 avoids drawing from an empty range when there are no frames.
    p.blink = rng.uniform() < 0.5 ? static_cast<int>(rng.below(static_cast<uint64_t>(std::max(1, frames)))) : -1;
    paths.push_back(std::move(p));
  }
  // Posts and furniture in front of the people, who pass behind them.
  RenderRequest scene_request = request;
  const int things = rng.uniform() < 0.6 ? 1 + static_cast<int>(rng.below(2)) : 0;
  for (int i = 0; i < things; ++i) {
    const bool post = rng.uniform() < 0.6;
    const double x = rng.uniform(0.1, 0.9) * width;
    const double half = (post ? rng.uniform(0.02, 0.07) : rng.uniform(0.1, 0.25)) * width;
    // A post starts above the picture's upper edge and so spans its full height; furniture starts
    // 55 to 85 percent of the way down. Both end just below the bottom.
    const double top = post ? -1.0 : rng.uniform(0.55, 0.85) * height;
    const double v = rng.uniform(0.03, 0.7);
    scene_request.draw.foreground.push_back(
        {x - half, top, x + half, height + 1.0, {v * rng.uniform(0.7, 1.3), v, v * rng.uniform(0.7, 1.3)}});
  }
  for (int f = 0; f < frames; ++f) {
    // Runs from 0 at the first frame to 1 at the last: five frames give 0, 0.25, 0.5, 0.75 and 1.
    // A single frame uses 0, which avoids dividing by zero.
    const double t = frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.0;
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    std::vector<FaceRecord> records;
    std::vector<std::shared_ptr<const HeadMesh>> heads;
    for (const Path& p : paths) {
      RenderParams r = p.start;
      r.pose = {mix(p.start.pose.yaw, p.end.pose.yaw), mix(p.start.pose.pitch, p.end.pose.pitch),
                mix(p.start.pose.roll, p.end.pose.roll)};
      r.expression.smile = mix(p.start.expression.smile, p.end.expression.smile);
      r.expression.mouth_open = mix(p.start.expression.mouth_open, p.end.expression.mouth_open);
      // A blink centred on frame 10 closes the eyes by 0.5, 1 and 0.5 in frames 9, 10 and 11. The
      // 99 only has to differ from 0 and 1, so that a face without a blink keeps its eyes open.
      const int from_blink = p.blink < 0 ? 99 : std::abs(f - p.blink);
      r.expression.eyes_closed = from_blink == 0 ? 1.0 : (from_blink == 1 ? 0.5 : 0.0);
      FaceRecord rec;
      rec.identity = p.identity;
      rec.labels = place_on_camera(*p.head, r, cam, mix(p.x0, p.x1), mix(p.y0, p.y1), mix(p.side0, p.side1));
      records.push_back(std::move(rec));
      heads.push_back(p.head);
    }
    RenderRequest rq = scene_request;
    // Counts from 1, while the callback's number counts from 0. The seed passed to draw is the
    // same for the whole sequence.
    rq.draw.frame = static_cast<uint64_t>(f) + 1;
    if (!each(f, draw(std::move(records), heads, cam, scene, rq))) return false;
  }
  return true;
}

// Keeps every frame in memory at once; the callback form lets a caller deal with them one at a
// time.
std::vector<Rendered> render_sequence(uint64_t scene, int frames, int width, int height, const RenderRequest& request) {
  std::vector<Rendered> out;
  render_sequence(scene, frames, width, height, request, [&out](int, Rendered&& frame) {
    out.push_back(std::move(frame));
    return true;
  });
  return out;
}

namespace {

// The crops of each identity of a batch that are drawn; an identity whose
// crops are all drawn leaves the head cache, so that a batch holds the
// heads of the few identities its threads are drawing.
class Finished {
 public:
  explicit Finished(uint64_t renders) : renders_(renders) {}
  // To be called once per crop, after it is drawn. With three renders per identity, the third call
  // forgets the count and releases the heads. The cache's lock is taken while this one is held,
  // and the cache never calls back here, so the two cannot deadlock.
  void crop_of(uint64_t identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++drawn_[identity] < renders_) return;
    drawn_.erase(identity);
    shared_heads().release(identity);
  }

 private:
  const uint64_t renders_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, uint64_t> drawn_;  // guarded by mutex_
};

// Declared ahead because render_batch calls it before its definition, which sits in the same
// unnamed namespace further down.
void render_some(std::atomic<size_t>& next, size_t count, uint64_t renders, uint64_t first_identity,
                 uint64_t first_render, int size, BatchFormat format, const RenderRequest& request, size_t bytes,
                 std::vector<uint8_t>* out_bytes, std::vector<FaceRecord>* labels, Finished* finished);

}  // namespace

// Both ranges include their last value, and neither may end before it starts, as the unsigned
// counts would wrap. Crops are stored by identity, then by render, whatever the number of threads.
// For identities 5 to 6 and renders 0 to 2 there are six crops, and index 4 is identity 6, render
// 1.
std::vector<uint8_t> render_batch(uint64_t first_identity, uint64_t last_identity, uint64_t first_render,
                                  uint64_t last_render, int size, BatchFormat format, const RenderRequest& request,
                                  int threads, std::vector<FaceRecord>* labels) {
  const uint64_t renders = last_render - first_render + 1;
  const size_t count = static_cast<size_t>((last_identity - first_identity + 1) * renders);
  const size_t bytes = static_cast<size_t>(size) * size * (format == BatchFormat::kGrey ? 1 : 3);
  std::vector<uint8_t> out(count * bytes);
  // Sized before any thread starts, so each crop writes its own slot without a lock and nothing is
  // reallocated meanwhile.
  labels->assign(count, FaceRecord{});
  std::atomic<size_t> next{0};
  Finished finished(renders);
  std::mutex failed_mutex;
  std::exception_ptr failed;  // guarded by failed_mutex
  // An exception leaving a thread's function would end the process, so the first one is kept here
  // for the caller.
  auto work = [&]() {
    try {
      render_some(next, count, renders, first_identity, first_render, size, format, request, bytes, &out, labels,
                  &finished);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      // Moves the counter to the end, so the other threads stop after the crop they are on.
      next = count;
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does a share of the work itself; one thread or fewer
  // creates no others.
  for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Thrown only after the joins, since the threads use this function's local variables.
  if (failed) std::rethrow_exception(failed);
  return out;
}

namespace {

void render_some(std::atomic<size_t>& next, size_t count, uint64_t renders, uint64_t first_identity,
                 uint64_t first_render, int size, BatchFormat format, const RenderRequest& request, size_t bytes,
                 std::vector<uint8_t>* out_bytes, std::vector<FaceRecord>* labels, Finished* finished) {
  std::vector<uint8_t>& out = *out_bytes;
  {
    // The atomic increment gives each index to one thread only, and threads that finish early
    // simply take more.
    for (size_t i = next++; i < count; i = next++) {
      const Identity id = make_identity(first_identity + i / renders);
      const Rendered r = render_crop(id, first_render + i % renders, size, request);
      if (format == BatchFormat::kGrey) {
        const GreyImage g = luma(r.image);
        std::memcpy(out.data() + i * bytes, g.pixels.data(), bytes);
      } else {
        std::memcpy(out.data() + i * bytes, r.image.pixels.data(), bytes);
      }
      (*labels)[i] = r.faces[0];
      // Comes last, when this crop no longer needs the cached head.
      finished->crop_of(id.seed);
    }
  }
}

}  // namespace

namespace {

// Takes a format for a single double. With two decimals, -0.001 prints as -0.00 and is returned as
// 0.00, while -0.01 keeps its sign because a digit other than zero follows.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  // No "-0.000": the sign of a value that rounds to zero says nothing.
  if (std::strncmp(b, "-0.", 3) == 0 && std::strspn(b + 3, "0") == std::strlen(b + 3)) return b + 1;
  return b;
}

}  // namespace

// Names ten columns, three per landmark and fourteen more, in the order labels_row writes them; a
// change to one needs the same change in the other.
std::string labels_header() {
  std::string h = "image\tface\tidentity\tis_face\tbox_x\tbox_y\tbox_side\tyaw\tpitch\troll";
  for (int i = 0; i < kLandmarks; ++i) {
    const std::string p = "\tp" + std::to_string(i);
    h += p + "_x" + p + "_y" + p + "_vis";
  }
  return h + "\tsmile\teyes_closed\tmouth_open\tage\tgender\tglasses\toccluder\toccluded\tfocal\tcx\tcy\ttx\tty\ttz\n";
}

// The image name is written as it is, so a tab or line break in it would shift the columns. The
// mean face has the word "mean" in place of a seed.
std::string labels_row(const std::string& image, int face, const FaceRecord& rec) {
  const FaceLabels& l = rec.labels;
  const Identity& id = rec.identity;
  std::string r = image + "\t" + std::to_string(face) + "\t" + (id.mean ? std::string("mean") : std::to_string(id.seed)) +
                  "\t" + (rec.is_face ? "1" : "0");
  r += "\t" + fmt("%.3f", l.box_x) + "\t" + fmt("%.3f", l.box_y) + "\t" + fmt("%.3f", l.box_side);
  r += "\t" + fmt("%.2f", l.pose.yaw) + "\t" + fmt("%.2f", l.pose.pitch) + "\t" + fmt("%.2f", l.pose.roll);
  int covered = 0;
  for (int i = 0; i < kLandmarks; ++i) {
    r += "\t" + fmt("%.3f", l.points[static_cast<size_t>(2 * i)]) + "\t" + fmt("%.3f", l.points[static_cast<size_t>(2 * i + 1)]);
    r += "\t" + std::to_string(l.visibility[static_cast<size_t>(i)]);
    // Only covered landmarks count towards the occluded column, which is their share of all
    // landmarks: a quarter of them gives 0.250.
    if (l.visibility[static_cast<size_t>(i)] == kCovered) ++covered;
  }
  // Indexed by the enum's number, so the names must stay in the order of the enum's values.
  static const char* const kGlasses[] = {"none", "clear", "dark"};
  static const char* const kOccluders[] = {"none", "hand", "mask", "hat", "fringe"};
  r += "\t" + fmt("%.2f", l.expression.smile) + "\t" + fmt("%.2f", l.expression.eyes_closed) + "\t" +
       fmt("%.2f", l.expression.mouth_open) + "\t" + fmt("%.2f", id.age) + "\t" + fmt("%.2f", id.gender) + "\t" +
       kGlasses[static_cast<int>(l.glasses)] + "\t" + kOccluders[static_cast<int>(l.occluder)] + "\t" +
       fmt("%.3f", covered / static_cast<double>(kLandmarks));
  r += "\t" + fmt("%.3f", l.camera.focal) + "\t" + fmt("%.3f", l.camera.cx) + "\t" + fmt("%.3f", l.camera.cy);
  r += "\t" + fmt("%.3f", l.translation.x) + "\t" + fmt("%.3f", l.translation.y) + "\t" + fmt("%.3f", l.translation.z) + "\n";
  return r;
}

}  // namespace facesynth
