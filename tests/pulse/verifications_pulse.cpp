// The sound server's self-checks: the report names the server, its default output and the
// monitor heard, and every way the server can be missing fails instead; the packet check runs
// the server's sample format through reception without a server.

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "analyse.hpp"
#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/pulse/plateforme.hpp"
#include "demon.hpp"

namespace capture_mac {
namespace {

using essais_pulse::Demon;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// What the check says of a server, and how it fails once the server is frozen, then gone.
TEST(PulseSelfCheck, NamesTheServerOrFails) {
  EXIGER_SERVEUR();
  Demon demon({"module-null-sink sink_name=essai", "module-null-sink sink_name=autre"});
  ASSERT_EQ(demon.pactl({"set-default-sink", "autre"}), 0);
  const std::shared_ptr<Plateforme> p =
      pulse::plateforme(pulse::Limites{0.5, 0.5}, demon.serveur());
  EXPECT_THAT(p->verifier(),
              MatchesRegex("Serveur de son prêt \\(« " + essais_pulse::motif_nom_serveur() +
                           " » [0-9.]+, sortie par défaut « autre », écoute de "
                           "« autre\\.monitor »\\)"));

  demon.signal(SIGSTOP);
  EXPECT_THROW(p->verifier(), DelaiDepasse);
  demon.signal(SIGCONT);

  demon.arreter();
  try {
    const std::string rapport = p->verifier();
    ADD_FAILURE() << "réussi sans serveur : " << rapport;
  } catch (const ErreurExecution& e) {
    EXPECT_THAT(e.what(), HasSubstr("PulseAudio : connexion impossible"));
  }
}

struct CasEssai {
  double taux;
  std::int64_t canaux;
  bool entrelace;
};

// Each layout of 32-bit floats, through a fresh recorder's reception, comes out as the mean of
// its channels resampled to 16 kHz.
TEST(PulseSelfCheck, PacketTrialWithoutAServer) {
  const std::shared_ptr<Plateforme> p = pulse::plateforme({}, "unix:/nulle/part");
  for (const CasEssai c : {CasEssai{16000, 1, true}, CasEssai{48000, 2, true},
                           CasEssai{44100, 2, false}, CasEssai{8000, 6, true}}) {
    SCOPED_TRACE(std::to_string(c.taux) + " Hz, " + std::to_string(c.canaux) + " canaux" +
                 (c.entrelace ? "" : " séparés"));
    const ResultatEssai r = p->essai_paquet(c.taux, c.canaux, c.entrelace);
    ASSERT_GT(r.attendu.size(), 0u);
    ASSERT_EQ(r.obtenu.size(), r.attendu.size());
    float ecart = 0.0f;
    for (std::size_t i = 0; i < r.attendu.size(); ++i) {
      ecart = std::max(ecart, std::fabs(r.attendu[i] - r.obtenu[i]));
    }
    EXPECT_LE(ecart, 1e-6f);
  }
  EXPECT_THROW(p->essai_paquet(5.0, 1, true), ValeurInvalide);
  EXPECT_THROW(p->essai_paquet(16000, 65, true), ValeurInvalide);
}

}  // namespace
}  // namespace capture_mac
