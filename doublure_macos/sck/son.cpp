#include "sck/son.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace doublure::sck {
namespace {

constexpr double DEUX_PI = 6.283185307179586476925286766559;

class Silence : public Source {
 public:
  void remplir(float* trames, long n, int canaux, double) override {
    std::fill(trames, trames + n * canaux, 0.0f);
  }
};

class Sinus : public Source {
 public:
  Sinus(double frequence, double amplitude) : frequence_(frequence), amplitude_(amplitude) {}
  void remplir(float* trames, long n, int canaux, double taux) override {
    for (long i = 0; i < n; ++i, ++position_) {
      // The phase from the frame index, so that it does not drift over a long stream.
      const double tours = std::fmod(frequence_ * static_cast<double>(position_) / taux, 1.0);
      const auto v = static_cast<float>(amplitude_ * std::sin(DEUX_PI * tours));
      std::fill(trames + i * canaux, trames + (i + 1) * canaux, v);
    }
  }

 private:
  double frequence_;
  double amplitude_;
  long long position_ = 0;
};

class Fichier : public Source {
 public:
  Fichier(std::shared_ptr<const Wav> wav, bool boucle) : wav_(std::move(wav)), boucle_(boucle) {}
  void remplir(float* trames, long n, int canaux, double taux) override {
    const long total = static_cast<long>(wav_->echantillons.size()) / wav_->canaux;
    const double pas = wav_->taux / taux;
    for (long i = 0; i < n; ++i) {
      float* trame = trames + i * canaux;
      if (total == 0 || (!boucle_ && lecture_ >= static_cast<double>(total))) {
        std::fill(trame, trame + canaux, 0.0f);
        continue;
      }
      if (boucle_) lecture_ = std::fmod(lecture_, static_cast<double>(total));
      const long a = static_cast<long>(lecture_);
      const double f = lecture_ - static_cast<double>(a);
      long b = a + 1;
      if (b >= total) b = boucle_ ? 0 : a;
      for (int c = 0; c < canaux; ++c) {
        trame[c] = static_cast<float>((1.0 - f) * canal(a, c, canaux) + f * canal(b, c, canaux));
      }
      lecture_ += pas;
    }
  }

 private:
  // Channel `c` of `canaux` made from frame `i` of the file.
  double canal(long i, int c, int canaux) const {
    const int k = wav_->canaux;
    const float* t = wav_->echantillons.data() + i * k;
    if (k == canaux) return t[c];
    if (k == 1) return t[0];
    if (canaux == 1) {
      double s = 0;
      for (int j = 0; j < k; ++j) s += t[j];
      return s / k;
    }
    return t[c % k];
  }

  std::shared_ptr<const Wav> wav_;
  bool boucle_;
  double lecture_ = 0;  // position in the file, in its frames
};

class Rappel : public Source {
 public:
  Rappel(doublure_source_son f, void* contexte) : f_(f), contexte_(contexte) {}
  void remplir(float* trames, long n, int canaux, double taux) override {
    std::fill(trames, trames + n * canaux, 0.0f);
    f_(contexte_, trames, n, canaux, taux, position_);
    position_ += n;
  }

 private:
  doublure_source_son f_;
  void* contexte_;
  long long position_ = 0;
};

std::uint32_t lire32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t lire16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::unique_ptr<Source> creer_source(const RecetteSon& r) {
  switch (r.genre) {
    case RecetteSon::Genre::silence:
      return std::make_unique<Silence>();
    case RecetteSon::Genre::sinus:
      return std::make_unique<Sinus>(r.frequence, r.amplitude);
    case RecetteSon::Genre::wav:
      return std::make_unique<Fichier>(r.wav, r.boucle);
    case RecetteSon::Genre::rappel:
      return std::make_unique<Rappel>(r.rappel, r.contexte);
  }
  return std::make_unique<Silence>();
}

std::shared_ptr<const Wav> lire_wav(const char* chemin, std::string& erreur) {
  std::ifstream f(chemin ? chemin : "", std::ios::binary);
  if (!f) {
    erreur = "fichier introuvable";
    return nullptr;
  }
  const std::vector<unsigned char> o((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
  if (o.size() < 12 || std::memcmp(o.data(), "RIFF", 4) != 0 ||
      std::memcmp(o.data() + 8, "WAVE", 4) != 0) {
    erreur = "pas un fichier RIFF/WAVE";
    return nullptr;
  }
  unsigned format = 0, canaux = 0, bits = 0, bloc = 0;
  double taux = 0;
  const unsigned char* donnees = nullptr;
  std::size_t longueur = 0;
  for (std::size_t p = 12; p + 8 <= o.size();) {
    const std::size_t taille = lire32(&o[p + 4]);
    const unsigned char* corps = &o[p + 8];
    const std::size_t dispo = std::min(taille, o.size() - (p + 8));
    if (std::memcmp(&o[p], "fmt ", 4) == 0 && dispo >= 16) {
      format = lire16(corps);
      canaux = lire16(corps + 2);
      taux = lire32(corps + 4);
      bloc = lire16(corps + 12);
      bits = lire16(corps + 14);
      if (format == 0xFFFE && dispo >= 26) format = lire16(corps + 24);  // extensible
    } else if (std::memcmp(&o[p], "data", 4) == 0) {
      donnees = corps;
      longueur = dispo;
    }
    p += 8 + taille + (taille & 1);
  }
  if (!donnees || canaux == 0 || taux <= 0 || bloc == 0 || bloc != canaux * ((bits + 7) / 8)) {
    erreur = "format ou données absents";
    return nullptr;
  }
  const bool entier = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flottant = format == 3 && (bits == 32 || bits == 64);
  if (!entier && !flottant) {
    erreur = "codage non pris en charge (format " + std::to_string(format) + ", " +
             std::to_string(bits) + " bits)";
    return nullptr;
  }
  auto wav = std::make_shared<Wav>();
  wav->taux = taux;
  wav->canaux = static_cast<int>(canaux);
  const std::size_t n = longueur / bloc * canaux;
  const unsigned octets = bits / 8;
  wav->echantillons.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* e = donnees + i * octets;
    double v = 0;
    if (flottant && bits == 32) {
      float x;
      std::memcpy(&x, e, 4);
      v = x;
    } else if (flottant) {
      std::memcpy(&v, e, 8);
    } else if (bits == 8) {
      v = (e[0] - 128) / 128.0;
    } else if (bits == 16) {
      v = static_cast<std::int16_t>(lire16(e)) / 32768.0;
    } else if (bits == 24) {
      const std::int32_t x = static_cast<std::int32_t>((e[0] << 8) | (e[1] << 16) |
                                                       (static_cast<std::uint32_t>(e[2]) << 24));
      v = (x >> 8) / 8388608.0;
    } else {
      v = static_cast<std::int32_t>(lire32(e)) / 2147483648.0;
    }
    wav->echantillons[i] = static_cast<float>(v);
  }
  return wav;
}

}  // namespace doublure::sck
