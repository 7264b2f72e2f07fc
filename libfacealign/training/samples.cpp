/*
 * Produces the rendered samples, their identity ranges and the jittered boxes. Worker threads
 * split a request by index, and each sample is derived from the request and its index alone, which
 * makes the result independent of the thread count. A box is made later from a finished sample
 * with a random state the caller owns, so its values depend on the order of the caller's draws.
 */
#include "libfacealign/training/samples.h"

#include <cmath>
#include <thread>

#include "face_common/renderer/synthetic_face.h"

namespace fa_training {

uint64_t nextRandom(uint64_t* state) {
  // splitmix64: a fixed sequence on every build.
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double uniform(uint64_t* state, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(nextRandom(state) >> 11) * (1.0 / 9007199254740992.0);
}

// Seed 1 starts at 901 and seed 999 at 899,101; seed 1001 starts where seed 1 does. A run of more
// than 900 identities reaches into the next seed's range.
uint64_t firstTrainingIdentity(uint64_t seed) { return 1 + (seed % 1000) * 900; }

uint64_t firstHeldOutIdentity(uint64_t seed) {
  return facesynth::kFirstHeldOutIdentity + (seed % 1000) * static_cast<uint64_t>(kHeldOutBlock);
}

// Takes four draws, or six when offFace, from the caller's state. A side of 100 gives a box of 90
// to 110 with its centre moved up to 10 pixels on each axis.
FA_FACEINFO jitteredBox(const Sample& s, uint64_t* rng, bool offFace) {
  const double side = s.boxSide * (1 + uniform(rng, -0.1, 0.1));
  double cx = s.boxX + s.boxSide / 2 + uniform(rng, -0.1, 0.1) * s.boxSide;
  double cy = s.boxY + s.boxSide / 2 + uniform(rng, -0.1, 0.1) * s.boxSide;
  if (offFace) {
    // The push is added to the jittered centre, in any direction, by 0.55 to 1 times the jittered
    // side.
    const double angle = uniform(rng, 0, 2 * 3.14159265358979323846), dist = uniform(rng, 0.55, 1.0) * side;
    cx += dist * std::cos(angle);
    cy += dist * std::sin(angle);
  }
  FA_FACEINFO f{};
  f.width = static_cast<int>(std::lround(side));
  f.height = f.width;
  f.x = static_cast<int>(std::lround(cx - side / 2));
  f.y = static_cast<int>(std::lround(cy - side / 2));
  // The yaw is passed on without jitter; only the roll is disturbed.
  f.yawAngle = s.yaw;
  f.rollAngle = s.roll + static_cast<int>(std::lround(uniform(rng, -10, 10)));
  return f;
}

namespace {

Sample renderOne(const SampleRequest& req, int index) {
  uint64_t state = req.seed * 1000003ull + static_cast<uint64_t>(index);
  const uint64_t identitySeed = req.firstIdentity + static_cast<uint64_t>(index);
  const facesynth::Identity identity = facesynth::make_identity(identitySeed);
  const uint64_t renderSeed = nextRandom(&state);
  Sample s;
  // With no face in the picture the points, yaw and roll stay zero, and the box is the middle of
  // the picture: size 192 gives a side of 96 at (48, 48).
  if (req.faceFree) {
    facesynth::RenderRequest r;
    const facesynth::Rendered out = facesynth::render_frame(identity, renderSeed, req.size, req.size, 0, 0, r);
    const facesynth::GreyImage g = facesynth::luma(out.image);
    s.width = g.width;
    s.height = g.height;
    s.grey = g.pixels;
    s.face = false;
    s.boxSide = req.size / 2.0;
    s.boxX = s.boxY = req.size / 4.0;
    return s;
  }
  facesynth::RenderRequest r;
  const double yawAbs = uniform(&state, req.minAbsYaw, req.maxAbsYaw);
  // The sign has a draw of its own, so both sides are equally likely and the size stays within the
  // requested range.
  r.yaw = (nextRandom(&state) & 1) != 0 ? yawAbs : -yawAbs;
  r.pitch = uniform(&state, -30, 30);
  r.roll = uniform(&state, -30, 30);
  const facesynth::Rendered out = facesynth::render_crop(identity, renderSeed, req.size, r);
  const facesynth::GreyImage g = facesynth::luma(out.image);
  s.width = g.width;
  s.height = g.height;
  s.grey = g.pixels;
  const facesynth::FaceLabels& l = out.faces[0].labels;
  for (int i = 0; i < 56; ++i) s.points[i] = l.points[i];
  s.boxX = l.box_x;
  s.boxY = l.box_y;
  s.boxSide = l.box_side;
  const double eyeX = (s.points[0] + s.points[2] + s.points[4] + s.points[6]) / 4;
  const double noseRight = s.points[8] - eyeX;
  // The size comes from the drawn yaw, but the sign is read from the picture: with the eye centre
  // at x 100, a nose tip at 108 gives a positive yaw, and one at 92 or exactly 100 a negative one.
  s.yaw = static_cast<int>(std::lround(noseRight > 0 ? yawAbs : -yawAbs));
  const double ex = (s.points[4] + s.points[6] - s.points[0] - s.points[2]) / 2;
  const double ey = (s.points[5] + s.points[7] - s.points[1] - s.points[3]) / 2;
  // As y points down, a positive roll means the second eye lies lower: ex = 40 and ey = 40 give
  // 45.
  s.roll = static_cast<int>(std::lround(std::atan2(ey, ex) * 180.0 / 3.14159265358979323846));
  return s;
}

}  // namespace

std::vector<Sample> renderSamples(const SampleRequest& request, int threads) {
  std::vector<Sample> out(static_cast<size_t>(request.count));
  if (threads < 1) threads = 1;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Thread t takes every threads-th index: with 3 threads and 8 samples, thread 0 renders 0, 3
      // and 6. Each slot has one writer and the vector was sized beforehand, so no lock is needed.
      for (int i = t; i < request.count; i += threads) out[static_cast<size_t>(i)] = renderOne(request, i);
    });
  }
  // The workers write into out by reference, so all must end before it is returned.
  for (auto& th : pool) th.join();
  return out;
}

}  // namespace fa_training
