#include "interne/systeme.hpp"

namespace doublure {

CMSampleBufferRef creer_paquet_audio(const FormatLivre&, const float*, long) { return nullptr; }
CMSampleBufferRef creer_paquet_image() { return nullptr; }
bool autorisation_donnee() { return true; }

}  // namespace doublure
