// A start attempt as the recorder runs it around its platform: the commit's bookkeeping, the
// attempts that fail around it, and the stops that sessions report before the answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "outils_test.hpp"

namespace capture_mac {
namespace {

using test::ErreurStandard;
using test::HorlogeManuelle;

// What a session went through: its stop is counted when it stops a running stream.
struct Temoin {
  std::atomic<int> arrets{0};
  std::atomic<bool> detruite{false};
};

class SeanceTemoin final : public Seance {
 public:
  explicit SeanceTemoin(Temoin& temoin) : temoin_(temoin) {}
  ~SeanceTemoin() override { temoin_.detruite.store(true); }
  void arreter() noexcept override {
    if (!arretee_.exchange(true)) ++temoin_.arrets;
  }

 private:
  Temoin& temoin_;
  std::atomic<bool> arretee_{false};
};

// Runs whatever the test gives for the next attempt.
class PlateformeLibre : public test::PlateformeDeTest {
 public:
  void demarrer(Demarrage& d) override { essai(d); }
  std::function<void(Demarrage&)> essai;
};

constexpr double T = 1000.0;

struct Banc {
  std::shared_ptr<PlateformeLibre> plateforme = std::make_shared<PlateformeLibre>();
  Enregistreur e{16000.0, plateforme};
  Noyau& n = e.noyau();
  // The session that an earlier successful attempt left held, and that attempt's receiver.
  Temoin precedente;
  std::shared_ptr<Prise> prise_precedente;
  // The sessions that the attempt under test commits.
  Temoin premiere;
  Temoin seconde;
  const Seance* engagee = nullptr;

  void engager(Demarrage& d, Temoin& t) {
    auto s = std::make_unique<SeanceTemoin>(t);
    engagee = s.get();
    d.engager(std::move(s));
  }
};

struct Cas {
  const char* nom;
  std::function<void(Demarrage&, Banc&)> essai;
  // What the last line on standard error holds, and how many lines there are.
  const char* ligne;
  int lignes;
  // The attempt failed: the run of failures begins with it.
  bool echec;
  bool vivant;
  // When the next attempt comes, from the attempt's start.
  double prochain;
  std::function<void(Banc&)> verifier;
};

void PrintTo(const Cas& c, std::ostream* os) {
  *os << c.nom;
}

class StartAttempt : public ::testing::TestWithParam<Cas> {
 protected:
  void SetUp() override { test::remettre_etat(); }
  void TearDown() override { test::remettre_etat(); }
  HorlogeManuelle horloge{T - 100.0};
};

TEST_P(StartAttempt, LeavesTheRecorderAsItsOutcomeSays) {
  const Cas& c = GetParam();
  Banc b;
  // An earlier attempt holds a session, and left what a live stream leaves.
  b.plateforme->essai = [&b](Demarrage& d) {
    d.arreter_precedente();
    b.prise_precedente = d.recepteur();
    b.engager(d, b.precedente);
  };
  b.n._essayer();
  ASSERT_TRUE(b.n.vivant.load());
  b.n.format.ecrire(FormatSon{48000.0, 2, 32, true, false});
  b.n.reechantillonneur.ecrire(std::make_shared<Reechantillonneur>(48000.0, 16000.0));
  b.n.tampon.ajouter(Bloc(std::vector<float>(100, 0.25f)));
  b.n.dernier_paquet.store(T - 1.0);

  HorlogeManuelle::regler(T);
  b.plateforme->essai = [&](Demarrage& d) { c.essai(d, b); };
  ErreurStandard erreurs;
  b.n._essayer();

  const std::string texte = erreurs.texte();
  EXPECT_EQ(std::count(texte.begin(), texte.end(), '\n'), c.lignes) << texte;
  if (c.ligne) {
    const std::string derniere = texte.substr(texte.rfind('\n', texte.size() - 2) + 1);
    EXPECT_NE(derniere.find(c.ligne), std::string::npos) << texte;
  }
  EXPECT_EQ(_etat.echecs_depuis.lire(), c.echec ? std::optional<double>(T) : std::nullopt);
  EXPECT_EQ(b.n.vivant.load(), c.vivant);
  EXPECT_DOUBLE_EQ(b.n.prochain_essai.load(), T + c.prochain);
  if (c.vivant) {
    EXPECT_EQ(b.n.dernier_paquet.load(), 0.0);
  }
  c.verifier(b);
}

// The commit's bookkeeping, seen once the attempt has returned.
void engagement_fait(Banc& b) {
  EXPECT_EQ(b.n.seance(), b.engagee);
  EXPECT_FALSE(b.n.format.lire().has_value());
  EXPECT_FALSE(b.n.reechantillonneur.lire());
  EXPECT_EQ(b.n.tampon.taille(), 0u);
  EXPECT_EQ(b.precedente.arrets.load(), 1) << "la séance précédente est arrêtée";
  EXPECT_TRUE(b.precedente.detruite.load());
  EXPECT_EQ(b.premiere.arrets.load(), 0);
}

// Nothing committed: the session held and the stream's fields stay as they were.
void rien_engage(Banc& b) {
  ASSERT_NE(b.n.seance(), nullptr);
  EXPECT_FALSE(b.precedente.detruite.load());
  EXPECT_TRUE(b.n.format.lire().has_value());
  EXPECT_EQ(b.n.tampon.taille(), 100u);
}

void arreter_et_engager(Demarrage& d, Banc& b) {
  d.arreter_precedente();
  EXPECT_EQ(b.precedente.arrets.load(), 1);
  b.engager(d, b.premiere);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartAttempt,
    ::testing::Values(
        Cas{"commit_after_stop", arreter_et_engager, nullptr, 0, false, true, REESSAI,
            &engagement_fait},
        // The held session still runs at the commit: the commit stops it first.
        Cas{"commit_without_stop_first", [](Demarrage& d, Banc& b) { b.engager(d, b.premiere); },
            nullptr, 0, false, true, REESSAI, &engagement_fait},
        Cas{"second_commit_refused",
            [](Demarrage& d, Banc& b) {
              arreter_et_engager(d, b);
              d.engager(std::make_unique<SeanceTemoin>(b.seconde));
            },
            "ErreurExecution(\"une séance de capture est déjà engagée", 1, true, false, REESSAI,
            [](Banc& b) {
              EXPECT_EQ(b.n.seance(), b.engagee) << "la première séance reste tenue";
              EXPECT_TRUE(b.seconde.detruite.load());
            }},
        Cas{"null_session_refused",
            [](Demarrage& d, Banc& b) {
              d.arreter_precedente();
              EXPECT_THROW(d.engager(nullptr), ErreurExecution);
              b.engager(d, b.premiere);
              d.engager(nullptr);
            },
            "ErreurExecution(\"engagement sans séance", 1, true, false, REESSAI,
            [](Banc& b) { EXPECT_EQ(b.n.seance(), b.engagee); }},
        Cas{"return_without_commit", [](Demarrage& d, Banc&) { d.arreter_precedente(); },
            "ErreurExecution(\"la plateforme n'a engagé aucune séance", 1, true, false, REESSAI,
            rien_engage},
        Cas{"failure_before_commit",
            [](Demarrage& d, Banc&) {
              d.arreter_precedente();
              throw ErreurExecution("aucun écran à suivre");
            },
            "aucun écran à suivre", 1, true, false, REESSAI, rien_engage},
        // The stop wins over the answer that follows it.
        Cas{"its_sessions_stop_before_the_answer",
            [](Demarrage& d, Banc& b) {
              arreter_et_engager(d, b);
              d.recepteur()->arret(CauseArret::autre, -3821, "arrêt signalé");
            },
            "Capture du son du Mac arrêtée : arrêt signalé", 1, false, false, REESSAI_APRES_ARRET,
            [](Banc& b) { EXPECT_EQ(b.n.seance(), b.engagee); }},
        // An older session's late stop, after this attempt's own, cannot undo its win.
        Cas{"old_sessions_stop_after_its_own",
            [](Demarrage& d, Banc& b) {
              arreter_et_engager(d, b);
              d.recepteur()->arret(CauseArret::utilisateur, -3817, "arrêt par l'utilisateur");
              b.prise_precedente->arret(CauseArret::autre, -3821, "arrêt tardif");
            },
            "arrêt tardif", 2, false, false, REESSAI_APRES_ARRET,
            [](Banc& b) { EXPECT_EQ(b.n.seance(), b.engagee); }},
        // Only an older session stopped: the new stream is live, the retry time as the stop set.
        Cas{"old_sessions_stop_alone",
            [](Demarrage& d, Banc& b) {
              arreter_et_engager(d, b);
              b.prise_precedente->arret(CauseArret::autre, -3821, "arrêt tardif");
            },
            "arrêt tardif", 1, false, true, REESSAI_APRES_ARRET,
            [](Banc& b) {
              EXPECT_EQ(b.n.seance(), b.engagee);
              EXPECT_EQ(b.premiere.arrets.load(), 0);
            }},
        // A start that never answers: its session stays held, and the next attempt stops it.
        Cas{"failure_after_commit",
            [](Demarrage& d, Banc& b) {
              arreter_et_engager(d, b);
              throw DelaiDepasse("macOS ne répond pas");
            },
            "DelaiDepasse(\"macOS ne répond pas\")", 1, true, false, REESSAI,
            [](Banc& b) {
              EXPECT_EQ(b.n.seance(), b.engagee);
              EXPECT_EQ(b.premiere.arrets.load(), 0);
              EXPECT_FALSE(b.premiere.detruite.load());
              int arrets_a_la_reprise = -1;
              b.plateforme->essai = [&](Demarrage& d) {
                d.arreter_precedente();
                arrets_a_la_reprise = b.premiere.arrets.load();
                b.engager(d, b.seconde);
              };
              b.n._essayer();
              EXPECT_EQ(arrets_a_la_reprise, 1);
              EXPECT_TRUE(b.premiere.detruite.load());
              EXPECT_TRUE(b.n.vivant.load());
            }}),
    [](const auto& info) { return std::string(info.param.nom); });

// The recorder's own end stops the session held and lets it go; its receiver keeps the recorder
// alive for a call that came late.
TEST(RecorderEnd, StopsAndDropsTheHeldSession) {
  test::remettre_etat();
  Temoin temoin;
  std::shared_ptr<Prise> prise;
  std::weak_ptr<Noyau> noyau;
  {
    auto plateforme = std::make_shared<PlateformeLibre>();
    plateforme->essai = [&](Demarrage& d) {
      prise = d.recepteur();
      d.engager(std::make_unique<SeanceTemoin>(temoin));
    };
    Enregistreur e(16000.0, plateforme);
    noyau = e.partage();
    e.noyau()._essayer();
    ASSERT_TRUE(e.noyau().vivant.load());
  }
  EXPECT_EQ(temoin.arrets.load(), 1);
  EXPECT_TRUE(temoin.detruite.load());
  ASSERT_FALSE(noyau.expired()) << "le récepteur tient l'enregistreur";
  const float un[] = {1.0f};
  prise->recevoir(std::as_bytes(std::span(un)), 1, FormatSon{16000.0, 1, 32, true, true});
  EXPECT_EQ(prise->noyau()->paquets(), 1u);
  prise.reset();
  EXPECT_TRUE(noyau.expired());
  test::remettre_etat();
}

}  // namespace
}  // namespace capture_mac
