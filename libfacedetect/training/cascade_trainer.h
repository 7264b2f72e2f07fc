// Boosted training of one view model: a first stage of LBP-cell tables
// checked every pair, a second stage of four-comparison tables each with its
// own bound, negatives refilled from what the model so far accepts, tables
// quantised as they are chosen so that every bound is set on the sums the
// library computes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfacedetect/training/window_data.h"

namespace fdtrain {

struct TrainOptions {
  int view = 1;
  uint64_t seed = 1;
  int threads = 1;
  int stage1 = 40;        // learners trained; the rest pass everything
  int stage2 = -1;        // -1: the view's full count
  int positives = -1;     // renders; -1: 5,000 for the frontal view, which adds their
                          // mirror images, 10,000 for the others
  int perIdentity = 2;
  int negatives = 10000;  // size of the negative set
  int candidates = 600;   // comparisons tried for each bit of a second-stage learner
  double scale = 24;      // integer weight units per unit of boosting score
  // Shares of the positives that set the bounds the bounds may lose: the
  // first stage, the second stage's running bounds, and its last bound,
  // which decides what the model accepts and so gets the largest share.
  double budget[3] = {0.005, 0.005, 0.01};
  double trim = 0;        // share of the boosting weight left out when comparisons are chosen
  double shrink = 1;      // share of each second-stage table's fitted score that is kept
  long mineChunks = 4000; // picture levels one refill may scan
  int perChunk = 8;
  double negativeIou = 0.3;  // windows overlapping a face this much or more are no negatives
  // Unless this many times its side with an IoU below 0.5 (0: never), and
  // the share of the mined picture levels that look only round a face for
  // such windows.
  double oversizedNegative = kOversizedNegative;
  double roundFaceShare = kRoundFaceShare;
  double roundFaceFrom = 0;  // smallest window side those levels take, times the face's (0: oversizedNegative)
  bool mineHardest = false;  // a level gives its accepted windows of the highest sums, not a random draw
  int calibrationEvery = 0;  // every n-th positive only sets bounds (0: none)
  int heldOutPositives = 1000;
  int heldOutNegatives = 20000;
  long heldOutLevels = 0;   // held-out picture levels scanned whole for the false-accept rate
  bool measureOnly = false; // the view's records stay as they are; only the held-out figures are made
};

struct HeldOut {
  int positives = 0, negatives = 0;
  int acceptedFull = 0, falseFull = 0, acceptedCut = 0, falseCut = 0;
  int medianScore = 0;
  std::vector<int> scores;  // of the accepted positives, ascending
};

// Trains one view into its records of the model file (the other views'
// records are left as they are); appends the training log.
void trainView(const TrainOptions& options, const std::vector<Picture>& negatives,
               const std::vector<Picture>& heldOutNegatives, std::vector<uint8_t>* modelFile, std::string* log,
               HeldOut* heldOut);

// Measures one view of the model file in force on held-out windows.
HeldOut measureView(int view, const WindowSet& positives, const WindowSet& negatives, int threads);

}  // namespace fdtrain
