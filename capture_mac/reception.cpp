// Packet reception: placeholder until decoding lands; counts nothing and appends nothing.
#include "enregistreur.hpp"

namespace capture_mac {
void Noyau::_recevoir(CMSampleBufferRef) noexcept {}
}  // namespace capture_mac
