// OpenCV's image codecs, loaded on their first use. Linking them would load them and the ~60
// libraries they pull in (GDAL, DICOM, ...) at every start: about 100 ms before the window can
// come up, and their pages stay mapped in a process that may never decode an image.
#include <dlfcn.h>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "image_codec/image_codec.h"

namespace tessmark::image_codec {
namespace {

using DecodeFn = cv::Mat (*)(const cv::_InputArray&, int);
using ReadFn = cv::Mat (*)(const std::string&, int);
using EncodeFn = bool (*)(const std::string&, const cv::_InputArray&, std::vector<uchar>&, const std::vector<int>&);

struct Codecs {
  DecodeFn decode = nullptr;
  ReadFn read = nullptr;
  EncodeFn encode = nullptr;
};

const Codecs& codecs() {
  static const Codecs loaded = [] {
    Codecs c;
    void* handle = ::dlopen(TESSMARK_OPENCV_IMGCODECS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "OpenCV image codecs unavailable: %s\n", why ? why : TESSMARK_OPENCV_IMGCODECS_PATH);
      return c;
    }
    // The library stays loaded for the life of the process.
    c.decode = reinterpret_cast<DecodeFn>(::dlsym(handle, "_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
    c.read = reinterpret_cast<ReadFn>(
        ::dlsym(handle, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
    c.encode = reinterpret_cast<EncodeFn>(::dlsym(
        handle,
        "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERSt6vectorIhSaIhEERKSB_"
        "IiSaIiEE"));
    if (!c.decode || !c.read || !c.encode) std::fprintf(stderr, "OpenCV image codecs lack an expected function\n");
    return c;
  }();
  return loaded;
}

}  // namespace

cv::Mat opencv_imdecode(const cv::Mat& buffer, int flags) {
  const auto fn = codecs().decode;
  return fn ? fn(cv::_InputArray(buffer), flags) : cv::Mat();
}

cv::Mat opencv_imread(const std::string& path, int flags) {
  const auto fn = codecs().read;
  return fn ? fn(path, flags) : cv::Mat();
}

bool opencv_imencode(const std::string& extension, const cv::Mat& image, std::vector<std::uint8_t>& out,
                     const std::vector<int>& params) {
  const auto fn = codecs().encode;
  return fn && fn(extension, cv::_InputArray(image), out, params);
}

}  // namespace tessmark::image_codec
