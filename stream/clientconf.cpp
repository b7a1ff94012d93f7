#include "stream/clientconf.hpp"

#include <algorithm>

namespace qz_stream::clientconf {

bool valid_fingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace qz_stream::clientconf
