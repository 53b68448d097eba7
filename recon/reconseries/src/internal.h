// Private state of an open series, shared by every shallow copy of its record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "y7/imageio.h"
#include "y7/reconio.h"
#include "y7/reconseries.h"

struct TomoseriesState {
  // One image file of the tilt file, opened on first use.
  struct File {
    Imageio *handle = nullptr;
    std::vector<uint64_t> size;
    uint32_t type = 0;
  };
  // The last image read, converted to real32. The buffers stay allocated
  // from one image to the next (a series' images mostly share one size), and
  // the mean is taken only when a resampling reaches outside the image.
  struct Image {
    uint64_t index = UINT64_MAX;
    uint64_t nx = 0, ny = 0;
    std::vector<float> data;
    std::vector<unsigned char> raw;  // the file's elements before conversion
    double mean = 0;
    bool meanset = false;
  };

  std::mutex mutex;  // guards files and image
  std::vector<File> files;
  Image image;
  std::vector<TomogeomImage> geom;
  std::string name;
  std::string outbase;
  std::vector<uint64_t> select, exclude;
  bool binning = false;
  bool closed = false;
};

namespace y7::reconseries {

// The image of index as real32, read through the cache; pushes its failure
// and returns nullptr. The caller holds the state's mutex.
const TomoseriesState::Image *LoadImage(const Tomoseries *s, uint64_t index);
// Opens (once) the file of image index and checks that it holds the image;
// pushes its failure. The caller holds the state's mutex.
uint32_t CheckImage(const Tomoseries *s, uint64_t index);
// Closes every image file.
void CloseFiles(TomoseriesState &state);

}  // namespace y7::reconseries
