// A recording program's main thread given to the run loop: the work on a thread of its own, the
// permission request served on the main thread while the work runs, the work's status and
// failure brought back to the caller; in place where no run loop can serve.

#include <unistd.h>

#include <functional>
#include <thread>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/flux.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

class MainLoop : public AvecDoublure {
 protected:
  void SetUp() override {
    AvecDoublure::SetUp();
    ASSERT_EQ(D().doublure_fil_courant(), static_cast<long>(::getpid()))
        << "GoogleTest runs each test on the main thread";
  }
};

TEST_F(MainLoop, TheRequestIsServedOnTheMainThreadWhileTheWorkRuns) {
  const long principal = D().doublure_fil_courant();
  D().doublure_autorisation_donner(0);
  long fil_du_travail = 0;
  bool servie_pendant = false;
  const int statut = macos::plateforme()->executer([&] {
    fil_du_travail = D().doublure_fil_courant();
    Enregistreur e;
    EXPECT_THROW(macos::_demarrer(e.noyau()), AutorisationRefusee);
    servie_pendant = attendre_que([] { return D().doublure_autorisation_demandes() == 1; });
    return 7;
  });
  EXPECT_EQ(statut, 7);
  EXPECT_NE(fil_du_travail, principal);
  EXPECT_TRUE(servie_pendant) << "the main thread did not serve the main queue";
  EXPECT_EQ(D().doublure_autorisation_demandes(), 1);
  EXPECT_EQ(D().doublure_autorisation_dernier_fil(), principal);
  EXPECT_EQ(D().doublure_file_principale_en_attente(), 0);
}

TEST_F(MainLoop, AWorkFailureReturnsToTheCallerAndTheLoopServesAgain) {
  long fil_du_travail = 0;
  EXPECT_THROW(macos::plateforme()->executer([&]() -> int {
    fil_du_travail = D().doublure_fil_courant();
    throw ErreurExecution("disque plein");
  }),
               ErreurExecution);
  EXPECT_NE(fil_du_travail, D().doublure_fil_courant());
  EXPECT_EQ(macos::plateforme()->executer([] { return 3; }), 3);
}

// Where no run loop serves the main queue, the work runs in place and the request waits there.
TEST_F(MainLoop, WithoutAMainLoopTheWorkRunsInPlace) {
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
    bool hors_du_fil_principal;
  };
  const Cas cas[] = {
      {"called off the main thread", [] {}, true},
      {"CFRunLoopRun missing", [] { macos::essais::cacher_symbole("CFRunLoopRun"); }, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    D().doublure_file_principale_vider();  // the previous case's request
    D().doublure_systeme_reinitialiser();
    macos::essais::tout_remettre();
    remettre_etat();
    D().doublure_autorisation_donner(0);
    c.preparer();
    long appelant = 0, fil_du_travail = 0;
    int statut = 0;
    const auto appeler = [&] {
      appelant = D().doublure_fil_courant();
      statut = macos::plateforme()->executer([&] {
        fil_du_travail = D().doublure_fil_courant();
        Enregistreur e;
        EXPECT_THROW(macos::_demarrer(e.noyau()), AutorisationRefusee);
        return 5;
      });
    };
    if (c.hors_du_fil_principal) {
      std::thread(appeler).join();
    } else {
      appeler();
    }
    EXPECT_EQ(statut, 5);
    EXPECT_EQ(fil_du_travail, appelant);
    EXPECT_EQ(D().doublure_autorisation_demandes(), 0);
    EXPECT_EQ(D().doublure_file_principale_en_attente(), 1);
  }
}

}  // namespace
}  // namespace capture_mac::test
