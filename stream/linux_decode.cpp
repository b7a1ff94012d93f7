#include "stream/linux_decode.hpp"

namespace qz_client::linux::linux_decode {

template class Lane<DecodeBackend>;

}  // namespace qz_client::linux::linux_decode
