// Packet reception fed fabricated packets through the in-memory CoreMedia of the capture tests:
// whatever the packets hold, nothing leaves the delivery call (it is noexcept: an escape
// aborts), skipped packets change nothing, a stream's format is held from its first decoded
// packet until the next start, and the chunk queue stays within its bound.
//
// Input: u8 recorder rate choice, then packets: u8 switches (bit 0 no block buffer, bit 1 no
// format description, bit 2 no stream description, bit 3 the copy throws, bit 4 the copy
// fails, bit 5 a new start first, bit 6 a 64-bit frame count), frame count (i16, or i64),
// stream rate (as in the resampler's target), u8 channels, u8 bit count choice (u32 follows
// for choice 6 and up), u8 flags, u16 byte count (modulo 8192), the bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "fuzz/lecteur.hpp"
#include "tests/capture/outils_test.hpp"
#include "tests/kit/coremedia_factice.hpp"

using namespace capture_mac;
using capture_mac::fuzz::Lecteur;
using capture_mac::fuzz::taux;

namespace {

constexpr std::size_t PAQUETS_MAX = 32;

double temps = 0.0;
double horloge_fuzz() {
  return temps;
}

// Standard error without the stack traces that failing packets write: they would drown the
// fuzzer's own output. Sanitizer reports do not go through it.
class Puits : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The same record, a rate that is not a number included (as a stream may give one).
bool meme_format(const std::optional<FormatSon>& a, const std::optional<FormatSon>& b) {
  if (!a || !b) return !a && !b;
  FormatSon x = *a;
  FormatSon y = *b;
  if (std::memcmp(&x.taux, &y.taux, sizeof x.taux) != 0) return false;
  x.taux = y.taux = 0.0;
  return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Puits puits;
  std::cerr.rdbuf(&puits);
  horloge::remplacer(&horloge_fuzz);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  Lecteur l(donnees, taille);
  static constexpr double TAUX_ENREGISTREUR[] = {16000, 48000, 44100, 8000};
  const auto noyau = std::make_shared<Noyau>(TAUX_ENREGISTREUR[l.lire<std::uint8_t>() % 4],
                                             std::make_shared<test::PlateformeDirecte>());
  essai::LecteurFactice lire;
  const std::size_t maximum = noyau->tampon.maximum();
  // The longest chunk that the packets since the last start could make.
  double plus_long_morceau = 0.0;

  for (std::size_t i = 0; i < PAQUETS_MAX && !l.fini(); ++i) {
    const std::uint8_t interrupteurs = l.lire<std::uint8_t>();
    essai::PaquetFactice p;
    p.avec_bloc = (interrupteurs & 1) == 0;
    p.avec_description_format = (interrupteurs & 2) == 0;
    p.copie_lance_un_entier = (interrupteurs & 8) != 0;
    p.statut_copie = (interrupteurs & 16) != 0 ? -12700 : 0;
    if (interrupteurs & 32) {
      // What a start does to the stream's fields.
      noyau->format.ecrire(std::nullopt);
      noyau->reechantillonneur.ecrire(nullptr);
      noyau->tampon.vider();
      lire.nouveau_flux();
      plus_long_morceau = 0.0;
    }
    p.trames = (interrupteurs & 64) != 0 ? static_cast<CMItemCount>(l.lire<std::int64_t>())
                                         : l.lire<std::int16_t>();
    AudioStreamBasicDescription d{};
    d.mSampleRate = taux(l);
    d.mChannelsPerFrame = l.lire<std::uint8_t>();
    static constexpr std::uint32_t BITS[] = {32, 16, 64, 8, 24, 0};
    const std::uint8_t choix = l.lire<std::uint8_t>();
    d.mBitsPerChannel = choix < 6 ? BITS[choix] : l.lire<std::uint32_t>();
    d.mFormatFlags = l.lire<std::uint8_t>();
    if ((interrupteurs & 4) == 0) p.description = d;
    const auto octets = l.octets(l.lire<std::uint16_t>() % 8192);
    p.octets.assign(reinterpret_cast<const std::byte*>(octets.data()),
                    reinterpret_cast<const std::byte*>(octets.data()) + octets.size());

    const std::uint64_t paquets_avant = noyau->paquets();
    const std::size_t taille_avant = noyau->tampon.taille();
    const std::optional<FormatSon> format_avant = noyau->format.lire();
    temps += 0.01;
    lire(*noyau, p);

    const std::uint64_t paquets = noyau->paquets();
    const std::size_t taille_apres = noyau->tampon.taille();
    const std::optional<FormatSon> format = noyau->format.lire();
    if (p.trames <= 0 || !p.avec_bloc) {
      EXIGER(paquets == paquets_avant && taille_apres == taille_avant &&
             meme_format(format, format_avant) && p.copies == 0);
      continue;
    }
    EXIGER(paquets == paquets_avant || paquets == paquets_avant + 1);
    if (format_avant) EXIGER(meme_format(format, format_avant));
    // A failed packet leaves the queue as it was.
    if (paquets == paquets_avant) {
      EXIGER(taille_apres == taille_avant);
      continue;
    }
    const auto r = noyau->reechantillonneur.lire();
    EXIGER(format.has_value() && r != nullptr);
    EXIGER(noyau->dernier_paquet.load() == temps);
    // The queue keeps its bound, or a single chunk, itself no longer than one of the packets
    // since the last start can make: this one's, or an earlier one's when this one added
    // nothing (a packet of no whole sample leaves the queue as it was).
    const double echantillons = static_cast<double>(p.octets.size() / 2) + 2.0;
    plus_long_morceau = std::max(plus_long_morceau, echantillons / std::min(r->pas(), 1.0) + 2.0);
    EXIGER(taille_apres <= maximum || noyau->tampon.nombre_morceaux() == 1);
    if (taille_apres > maximum) EXIGER(static_cast<double>(taille_apres) <= plus_long_morceau);
  }
  return 0;
}
