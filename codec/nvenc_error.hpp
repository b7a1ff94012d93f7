// The error of the NVIDIA video binding: one message text, displayed as "nvenc: {}". The NVDEC
// decoder returns its failures in it too, so callers that show it read "nvenc: ...".
#pragma once

#include <string>

#include "base/error.hpp"

namespace qz_codec_nvenc {

class Error : public qz_base::ErrorType<Error> {
 public:
  explicit Error(std::string detail) : ErrorType("nvenc: " + detail), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

}  // namespace qz_codec_nvenc
