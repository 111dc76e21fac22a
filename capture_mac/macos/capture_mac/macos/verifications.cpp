#include "capture_mac/macos/verifications.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/essai.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/configuration.hpp"
#include "capture_mac/macos/file.hpp"
#include "capture_mac/macos/flux.hpp"
#include "capture_mac/macos/lecture.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/macos/sortie.hpp"

namespace capture_mac {
namespace verification {
namespace {

bool chiffre(char c) {
  return c >= '0' && c <= '9';
}

// The end of the type that starts at `i` (qualifiers included).
std::size_t fin_type(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i < n && std::strchr("rnNoORVA", s[i]) != nullptr) ++i;  // qualifiers
  if (i >= n) return n;
  switch (s[i]) {
    case '^':
      return fin_type(s, i + 1);
    case '@':
      ++i;
      if (i < n && s[i] == '?') return i + 1;  // a block
      if (i < n && s[i] == '"') {              // an object with its class name
        const std::size_t fin = s.find('"', i + 1);
        return fin == std::string_view::npos ? n : fin + 1;
      }
      return i;
    case 'b':
      ++i;
      while (i < n && chiffre(s[i])) ++i;
      return i;
    case '[':
    case '{':
    case '(': {
      // A compound type: up to its matching closing bracket, nested ones included.
      int profondeur = 0;
      bool guillemets = false;
      for (; i < n; ++i) {
        const char c = s[i];
        if (c == '"') guillemets = !guillemets;
        if (guillemets) continue;
        if (c == '[' || c == '{' || c == '(') ++profondeur;
        if (c == ']' || c == '}' || c == ')') {
          if (--profondeur == 0) return i + 1;
        }
      }
      return n;
    }
    default:
      return i + 1;
  }
}

}  // namespace

std::vector<std::string> elements_encodage(std::string_view encodage) {
  std::vector<std::string> elements;
  std::size_t i = 0;
  while (i < encodage.size()) {
    const std::size_t fin = fin_type(encodage, i);
    elements.emplace_back(encodage.substr(i, fin - i));
    i = fin;
    if (i < encodage.size() && encodage[i] == '-') ++i;  // a negative offset
    while (i < encodage.size() && chiffre(encodage[i])) ++i;
  }
  return elements;
}

void verifier_encodage(std::string_view encodage) {
  const auto elements = elements_encodage(encodage);
  const bool attendue = elements.size() >= 6 &&
                        elements[4].rfind("^{opaqueCMSampleBuffer", 0) == 0 &&
                        (elements[5] == "q" || elements[5] == "l");
  if (attendue) return;
  std::string liste;
  for (const std::string& e : elements) {
    if (!liste.empty()) liste += ", ";
    liste += e;
  }
  throw ErreurExecution("signature inattendue pour stream:didOutputSampleBuffer:ofType: : " +
                        liste);
}

bool version_suffisante(std::string_view version) {
  // The first two dot-separated parts; parts that are empty or not all digits are dropped.
  std::vector<unsigned long long> nombres;
  std::size_t debut = 0;
  for (int partie = 0; partie < 2 && debut <= version.size(); ++partie) {
    std::size_t fin = version.find('.', debut);
    if (fin == std::string_view::npos) fin = version.size();
    const std::string_view texte = version.substr(debut, fin - debut);
    bool valide = !texte.empty();
    unsigned long long valeur = 0;
    for (char c : texte) {
      if (!chiffre(c)) {
        valide = false;
        break;
      }
      // Saturates: a number that large is past 13 anyway.
      valeur = valeur > 1'000'000'000ULL ? valeur : valeur * 10 + static_cast<unsigned>(c - '0');
    }
    if (valide) nombres.push_back(valeur);
    if (fin == version.size()) break;
    debut = fin + 1;
  }
  // Compared with 13, 0 element by element; a list that ends first is the lower.
  const unsigned long long minimum[2] = {13, 0};
  for (std::size_t k = 0; k < 2; ++k) {
    if (k >= nombres.size()) return false;
    if (nombres[k] != minimum[k]) return nombres[k] > minimum[k];
  }
  return true;
}

}  // namespace verification

namespace {

using macos::Cadre;

std::string version_produit(const Cadre& c) {
  std::size_t taille = 0;
  if (c.sysctlbyname("kern.osproductversion", nullptr, &taille, nullptr, 0) != 0 || taille == 0) {
    return "";
  }
  std::string texte(taille, '\0');
  if (c.sysctlbyname("kern.osproductversion", texte.data(), &taille, nullptr, 0) != 0) return "";
  texte.resize(std::strlen(texte.c_str()));
  return texte;
}

constexpr std::uint32_t LPCM = 0x6c70636d;  // 'lpcm'
constexpr std::uint32_t PAQUETE = 8;

}  // namespace

std::string macos::verifier() {
  const Cadre& c = macos::charger();
  macos::Bassin bassin;

  const std::string version = version_produit(c);
  if (!verification::version_suffisante(version)) {
    throw ErreurExecution("macOS " + version +
                          " : il faut macOS 13 ou plus pour capter le son des applis");
  }

  const macos::Class classe = macos::_classe_sortie();
  const macos::Method methode =
      c.class_getInstanceMethod(classe, c.sel.stream_didOutputSampleBuffer_ofType);
  const char* encodage = methode ? c.method_getTypeEncoding(methode) : nullptr;
  verification::verifier_encodage(encodage ? encodage : "");

  {
    const macos::Objet configuration = macos::_configuration(16000.0);
    const auto audio = macos::envoyer<macos::BOOL()>(c, configuration.get(), c.sel.capturesAudio);
    const auto taux = macos::envoyer<macos::NSInteger()>(c, configuration.get(), c.sel.sampleRate);
    const auto canaux =
        macos::envoyer<macos::NSInteger()>(c, configuration.get(), c.sel.channelCount);
    if (!audio || taux != 16000 || canaux != 1) {
      throw ErreurExecution("configuration de ScreenCaptureKit refusée");
    }
  }

  const char* file = macos::_file_dispatch() ? "à part" : "celle de macOS";
  const char* autorise = c.CGPreflightScreenCaptureAccess() ? "donnée" : "pas encore donnée";
  return "ScreenCaptureKit prêt (macOS " + version + ", file " + file +
         "), autorisation de capture " + autorise;
}

namespace verification {

using macos::FLOTTANT;
using macos::VOIES_SEPAREES;

PaquetEssai::PaquetEssai(const macos::ModulesCoreMedia& cm, double taux, std::int64_t canaux,
                         bool entrelace)
    : cm_(cm) {
  OSStatus statut = 0;
  try {
    signal_ = essai::signal(taux, canaux);
    const std::size_t voies = signal_.size();
    const std::size_t n = signal_[0].size();
    const bool separees = voies > 1 && !entrelace;
    // Little-endian 32-bit floats, frame by frame or channel by channel.
    const std::size_t longueur = 4 * n * voies;
    std::vector<unsigned char> octets(longueur);
    for (std::size_t v = 0; v < voies; ++v) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &signal_[v][i], 4);
        const std::size_t position = 4 * (separees ? v * n + i : i * voies + v);
        for (std::size_t k = 0; k < 4; ++k) {
          octets[position + k] = static_cast<unsigned char>(bits >> (8 * k));
        }
      }
    }
    const auto par_trame = static_cast<std::uint32_t>(separees ? 4 : 4 * voies);
    const AudioStreamBasicDescription description{
        taux,
        LPCM,
        FLOTTANT | PAQUETE | (separees ? VOIES_SEPAREES : 0u),
        par_trame,
        1,
        par_trame,
        static_cast<std::uint32_t>(voies),
        32,
        0};

    // Each call only while every status so far is 0.
    statut = cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, longueur, nullptr, nullptr, 0,
                                                    longueur, 1, &bloc_);
    if (statut == 0) statut = cm_.CMBlockBufferReplaceDataBytes(octets.data(), bloc_, 0, longueur);
    if (statut == 0) {
      statut = cm_.CMAudioFormatDescriptionCreate(nullptr, &description, 0, nullptr, 0, nullptr,
                                                  nullptr, &format_);
    }
    if (statut == 0) {
      const CMTime zero = cm_.CMTimeMake(0, static_cast<std::int32_t>(taux));
      statut = cm_.CMAudioSampleBufferCreateReadyWithPacketDescriptions(
          nullptr, bloc_, format_, static_cast<CMItemCount>(n), zero, nullptr, &paquet_);
    }
  } catch (const std::exception& e) {
    liberer();
    throw PaquetImpossible(nom_genre(e) + " : " + e.what(), std::current_exception());
  } catch (...) {
    liberer();
    throw PaquetImpossible("exception inconnue : ", std::current_exception());
  }
  if (statut != 0) {
    liberer();
    throw PaquetImpossible("CoreMedia : code " + std::to_string(statut));
  }
}

PaquetEssai::~PaquetEssai() {
  liberer();
}

void PaquetEssai::liberer() noexcept {
  for (const void* objet : {static_cast<const void*>(paquet_), static_cast<const void*>(format_),
                            static_cast<const void*>(bloc_)}) {
    if (objet) cm_.CFRelease(objet);
  }
  paquet_ = nullptr;
  format_ = nullptr;
  bloc_ = nullptr;
}

}  // namespace verification

ResultatEssai macos::essai_paquet(double taux, std::int64_t canaux, bool entrelace) {
  essai::valider(taux, canaux);
  const macos::ModulesCoreMedia& cm = macos::charger().coremedia;
  macos::Bassin bassin;
  const verification::PaquetEssai paquet(cm, taux, canaux, entrelace);

  // A fresh recorder, never started, fed directly on this thread.
  Enregistreur enregistreur(16000.0, macos::plateforme());
  Noyau& noyau = enregistreur.noyau();
  macos::LectureFlux lecture{};
  macos::lire_paquet(&cm, paquet.paquet(), noyau, lecture);
  Bloc obtenu = noyau.tampon.prendre(16000, 0.0);
  return {essai::attendu(paquet.signal(), taux), std::move(obtenu)};
}

std::string macos::PlateformeMacos::verifier() {
  return macos::verifier();
}

ResultatEssai macos::PlateformeMacos::essai_paquet(double taux, std::int64_t canaux,
                                                   bool entrelace) {
  return macos::essai_paquet(taux, canaux, entrelace);
}

}  // namespace capture_mac
