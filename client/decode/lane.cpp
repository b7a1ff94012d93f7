#include "client/decode/lane.hpp"

namespace qz_client::linux::linux_decode {

template class Lane<DecodeBackend>;

}  // namespace qz_client::linux::linux_decode
