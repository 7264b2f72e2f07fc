// The view model file: its check, a readable dump, and the two models the
// build and the tests make (the placeholder that accepts no window, and the
// marker model that accepts only the marker pattern drawn below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libfacedetect/src/model_format.h"
#include "platform/input_file.h"

namespace fd_model {

// A model file as a tool's input: the eight views' layouts fix its size, so
// no larger file is a model, and reading one stops there.
constexpr platform::InputFormat kModelFile{"face detection model", fd::modelDataSize()};

// Reads the model file named path and checks it: "" when it is a model,
// otherwise the reason, beginning with the path.
std::string readFile(const std::string& path, std::vector<uint8_t>* data);

// "" for a valid file; otherwise what is wrong, naming the first bad record.
std::string check(const uint8_t* data, size_t size);
// One line per view and per record; the data must pass check().
std::string dump(const uint8_t* data);

// Plausible sample positions, zero weights and every bound 1: every window
// is refused at the first pair.
std::vector<uint8_t> placeholder();
// Every view passes its first stage; the second stage of the upright
// frontal view accepts the marker and nothing else, the other views
// accept nothing.
std::vector<uint8_t> marker();

// The marker: a bright square of kMarkerSide pixels on a dark ground with a
// dark notch at its top-left, which the upright model accepts in the
// windows whose left edge lies 3 or 4 pixels and whose top edge lies 4
// pixels before the square's, with the score kMarkerScore.
constexpr int kMarkerSide = 16;
constexpr int kMarkerNotchOffset = 2;
constexpr int kMarkerNotchSide = 4;
constexpr uint8_t kMarkerBright = 200;
constexpr uint8_t kMarkerDark = 20;
constexpr int kMarkerScore = 50;
// Draws the marker with the square's top-left pixel at (x, y); the ground
// around it is the caller's (kMarkerDark for the marker to be found).
void drawMarker(uint8_t* image, int step, int x, int y);

}  // namespace fd_model
