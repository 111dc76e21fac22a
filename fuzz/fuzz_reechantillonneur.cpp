// The resampler under arbitrary rates and arbitrary splits of its input. Construction may
// refuse a pair of rates; once it accepts, the output of a stream must not depend on how the
// stream was cut into blocks (beyond the rounding of the carried position), the carried
// samples stay a handful, and finite input gives finite output within the input's range.
//
// Input: source rate, target rate (each: u8 kind, then a raw f64, a u32 in Hz, a u32 in mHz or
// a u8 index into usual rates), u8 sample kind (int16 at full scale, int16 scaled by 1e-30 or
// 1e30, raw f32), then blocks: u16 length (modulo 2048), the samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/reechantillonneur.hpp"
#include "fuzz/lecteur.hpp"

using namespace capture_mac;
using capture_mac::fuzz::Lecteur;
using capture_mac::fuzz::taux;

namespace {

constexpr std::size_t BLOCS_MAX = 64;

float echantillon(Lecteur& l, std::uint8_t sorte) {
  if (sorte == 3) return l.lire<float>();
  const double v = l.lire<std::int16_t>() / 32768.0;
  return static_cast<float>(sorte == 1 ? v * 1e-30 : sorte == 2 ? v * 1e30 : v);
}

bool memes_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  Lecteur l(donnees, taille);
  const double source = taux(l);
  const double cible = taux(l);
  const std::uint8_t sorte = l.lire<std::uint8_t>() % 4;

  std::vector<std::vector<float>> blocs;
  std::vector<float> tout;
  while (!l.fini() && blocs.size() < BLOCS_MAX) {
    std::vector<float> b(l.lire<std::uint16_t>() % 2048);
    for (float& v : b) v = echantillon(l, sorte);
    tout.insert(tout.end(), b.begin(), b.end());
    blocs.push_back(std::move(b));
  }

  std::optional<Reechantillonneur> morceaux;
  try {
    morceaux.emplace(source, cible);
  } catch (const ValeurInvalide&) {
    return 0;
  } catch (const DivisionParZero&) {
    EXIGER(cible == 0.0);
    return 0;
  }
  Reechantillonneur& rs = *morceaux;
  Reechantillonneur d_un_coup(source, cible);
  const double pas = rs.pas();
  EXIGER(pas >= 0.0 && pas <= Reechantillonneur::PAS_MAXIMAL);

  // A tiny step makes thousands of samples from each one: the stream is cut short so that a
  // run stays quick, the work of one input being bounded anyway.
  std::size_t garde = 0;
  for (std::size_t total = 0; garde < blocs.size(); ++garde) {
    total += blocs[garde].size();
    if (static_cast<double>(total) > 65536.0 * pas + 64.0) break;
  }
  blocs.resize(garde);
  tout.clear();
  for (const auto& b : blocs) tout.insert(tout.end(), b.begin(), b.end());

  bool fini = true;
  double plus_grand = 0.0;
  for (float v : tout) {
    fini = fini && std::isfinite(v);
    plus_grand = std::max(plus_grand, std::fabs(static_cast<double>(v)));
  }
  const bool borne = fini && plus_grand <= 1e30;

  if (pas == 0.0) {
    // A source rate of 0: every call fails and carries nothing.
    for (const auto& b : blocs) {
      bool refuse = false;
      try {
        (void)rs.traiter(Bloc::copie(b));
      } catch (const DivisionParZero&) {
        refuse = true;
      }
      EXIGER(refuse && rs.reste().empty() && rs.position() == 0.0);
    }
    return 0;
  }

  const bool passe = std::fabs(pas - 1.0) < 1e-9;
  const std::size_t r = rs.entier() ? static_cast<std::size_t>(std::nearbyint(pas)) : 0;
  std::vector<float> sortie;
  std::size_t donne = 0;
  for (const auto& b : blocs) {
    const Bloc entree = Bloc::copie(b);
    const std::size_t longueur = rs.reste().size() + b.size();
    const Bloc s = rs.traiter(entree);
    donne += b.size();
    if (passe) {
      EXIGER(s.partage_avec(entree) && rs.reste().empty());
    } else if (rs.entier()) {
      EXIGER(rs.reste().size() < r && rs.position() == 0.0);
      EXIGER(s.size() == longueur / r);
    } else {
      // One or two samples carried, the next position just ahead of them.
      EXIGER(rs.reste().size() <= (donne >= 2 ? 2u : 1u));
      EXIGER(rs.position() >= 0.0 && rs.position() < std::max(pas, 1.0) + 1e-6);
      EXIGER(static_cast<double>(s.size()) <= static_cast<double>(longueur) / pas + 2.0);
    }
    sortie.insert(sortie.end(), s.begin(), s.end());
  }
  const Bloc d_un_bloc = d_un_coup.traiter(Bloc::copie(tout));
  const std::vector<float> reference(d_un_bloc.begin(), d_un_bloc.end());

  if (passe) {
    EXIGER(sortie == tout || !fini);
    return 0;
  }
  if (rs.entier()) {
    EXIGER(sortie.size() == tout.size() / r && reference.size() == sortie.size());
    for (std::size_t g = 0; g < sortie.size(); ++g) {
      if (r < 8) {
        // Below 8 the samples of a group are added in order.
        float somme = tout[g * r];
        for (std::size_t i = 1; i < r; ++i) somme += tout[g * r + i];
        EXIGER(memes_bits(sortie[g], somme / static_cast<float>(r)));
      }
      if (borne) {
        EXIGER(std::isfinite(sortie[g]));
        EXIGER(std::fabs(sortie[g]) <= plus_grand * (1.0 + static_cast<double>(r + 2) * 0x1p-23));
      }
    }
    return 0;
  }

  // Fractional ratio: positions 0, pas, 2 pas... strictly below the last sample, give or take
  // the one at the very end that rounding may move across it.
  const double attendu =
      tout.size() < 2 ? 0.0 : std::ceil((static_cast<double>(tout.size()) - 1.0) / pas);
  EXIGER(std::fabs(static_cast<double>(sortie.size()) - attendu) <= 1.0);
  EXIGER(std::fabs(static_cast<double>(reference.size()) - attendu) <= 1.0);
  if (tout.size() >= 2) EXIGER(memes_bits(sortie.front(), tout.front()));
  if (!borne) return 0;
  const std::size_t commun = std::min(sortie.size(), reference.size());
  for (std::size_t i = 0; i < sortie.size(); ++i) {
    EXIGER(std::isfinite(sortie[i]));
    EXIGER(std::fabs(sortie[i]) <= plus_grand);
    // The carried position is rounded at each seam: the same grid, within a hair. A hair can
    // still tip a value's rounding to float, which among subnormals is a step of denorm_min
    // whatever the input's size.
    if (i < commun) {
      EXIGER(std::fabs(static_cast<double>(sortie[i]) - reference[i]) <=
             plus_grand * 1e-6 + std::numeric_limits<float>::denorm_min());
    }
  }
  return 0;
}
