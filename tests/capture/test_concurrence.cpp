// Threads meeting in a live recorder: packets received on the delivery side, the listener taking
// blocks, a stop notifier and a reader of the alert. Meant for the ThreadSanitizer build; in
// every build it checks that the listener gets every sample received, once and in order.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/partage.hpp"
#include "outils_test.hpp"
#include "tests/kit/octets.hpp"

namespace capture_mac {
namespace {

// Bytes that reception copies out, as a platform's packets may need.
void copier_octets(const void* source, std::size_t taille, void* destination) {
  std::memcpy(destination, source, taille);
}

// Interleaved 32-bit floats at 16 kHz, `canaux` per frame, copied out when reception asks.
void livrer_paquet(Noyau& n, const std::vector<float>& valeurs, std::int64_t canaux) {
  const std::vector<std::byte> octets = essai::octets_le(valeurs);
  FormatSon f;
  f.taux = 16000.0;
  f.canaux = canaux;
  n.recevoir(OctetsPaquet(octets.size(), &copier_octets, octets.data()),
             static_cast<std::int64_t>(valeurs.size()) / canaux, f);
}

TEST(SharedValue, ACopyFollowsEachWriteAndNothingElse) {
  Partage<int> valeur(7);
  int copie = -1;
  std::uint64_t vue = 0;
  struct Etape {
    const char* nom;
    std::optional<int> ecrite;
    bool change;
    int attendue;
  };
  const Etape etapes[] = {
      {"premiere lecture", std::nullopt, true, 7},
      {"rien d'ecrit", std::nullopt, false, 7},
      {"une ecriture", 8, true, 8},
      {"la meme valeur reecrite", 8, true, 8},
      {"deux lectures de suite", std::nullopt, false, 8},
  };
  for (const Etape& e : etapes) {
    SCOPED_TRACE(e.nom);
    if (e.ecrite) valeur.ecrire(*e.ecrite);
    if (!e.change) copie = -2;  // left alone when nothing was written
    EXPECT_EQ(valeur.rafraichir(copie, vue), e.change);
    EXPECT_EQ(copie, e.change ? e.attendue : -2);
  }
}

TEST(SharedValue, AReaderSeesTheWritesInOrderAndTheLast) {
  constexpr int ECRITURES = 20000;
  Partage<std::shared_ptr<const int>> valeur;
  std::atomic<bool> fini{false};
  // The writer goes on once the reader has seen its first write: on a loaded machine it would
  // otherwise be done before the reader's first look.
  std::atomic<bool> premiere_vue{false};
  std::thread ecrivain([&] {
    valeur.ecrire(std::make_shared<const int>(1));
    while (!premiere_vue.load()) std::this_thread::yield();
    for (int i = 2; i <= ECRITURES; ++i) valeur.ecrire(std::make_shared<const int>(i));
    fini.store(true);
  });
  std::shared_ptr<const int> copie;
  std::uint64_t vue = 0;
  int precedente = 0;
  std::size_t changements = 0;
  // Refreshed while the writer runs, then once more after its last write.
  for (bool dernier_tour = false; !dernier_tour;) {
    dernier_tour = fini.load();
    if (!valeur.rafraichir(copie, vue)) continue;
    ++changements;
    if (!copie) continue;
    premiere_vue.store(true);
    ASSERT_GE(*copie, precedente);
    precedente = *copie;
  }
  ecrivain.join();
  ASSERT_TRUE(copie);
  EXPECT_EQ(*copie, ECRITURES);
  EXPECT_GE(changements, 2u);
  EXPECT_FALSE(valeur.rafraichir(copie, vue));
}

TEST(Clock, TheCoarseOneLagsTheClockByAtMostOneTick) {
  const double grossier = horloge::grossier();
  const double fin = horloge::maintenant();
  EXPECT_LE(grossier, fin);
  EXPECT_LT(fin - grossier, 1.0);
  {
    test::HorlogeManuelle manuelle(1234.5);
    EXPECT_EQ(horloge::grossier(), 1234.5);
    test::HorlogeManuelle::avancer(0.001);
    EXPECT_EQ(horloge::grossier(), 1234.501);
  }
  EXPECT_LE(horloge::grossier(), horloge::maintenant());
}

TEST(Concurrency, ReceptionListenerStopsAndAlertReadersShareARecorder) {
  constexpr int PAQUETS = 2000;
  constexpr int TRAMES = 160;
  constexpr long TOTAL = static_cast<long>(PAQUETS) * TRAMES;
  test::remettre_etat();
  const auto plateforme = std::make_shared<test::PlateformeDirecte>();
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  std::atomic<bool> fini{false};
  std::atomic<bool> arrets_finis{false};
  std::atomic<bool> abandon{false};  // the listener saw a fault and takes no more

  // The delivery queue: mono 32-bit float packets at the recorder's rate holding 1, 2, 3, ...
  // It waits for room rather than let the queue drop chunks, so that nothing may go missing.
  std::thread livraison([&] {
    float valeur = 1.0f;
    for (int paquet = 0; paquet < PAQUETS; ++paquet) {
      std::vector<float> v(TRAMES);
      for (float& x : v) x = valeur++;
      while (!abandon && n.tampon.taille() + TRAMES > n.tampon.maximum()) {
        std::this_thread::yield();
      }
      // The last packet waits for the last restart, whose commit would empty it away.
      while (paquet == PAQUETS - 1 && !abandon && !(arrets_finis && n.vivant)) {
        std::this_thread::yield();
      }
      livrer_paquet(n, v, 1);
      if (paquet % 8 == 0) std::this_thread::yield();
    }
    fini = true;
  });
  std::thread arrets([&] {
    for (int i = 0; i < 50 && !fini; ++i) {
      // Stop reports land beside the listener's own writes of the same fields.
      n.prochain_essai.store(horloge::maintenant());
      n.vivant.store(false);
      _etat.alerte.store(i % 2 ? MESSAGE_AUTORISATION.data() : nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Whatever the last report crossed, the next record restarts at once.
    n.prochain_essai.store(horloge::maintenant());
    arrets_finis = true;
  });
  std::atomic<long> alertes_lues{0};
  std::thread lecteur([&] {
    while (!fini) {
      auto a = alerte();
      if (a) {
        ASSERT_TRUE(*a == MESSAGE_AUTORISATION || *a == MESSAGE_PANNE);
        ++alertes_lues;
      }
    }
  });

  // The listener: values come out in order, never twice; zeros are padding. Values go missing
  // only where a commit emptied the queue, so a value further on than the next one comes only
  // as the first of a call, after a start made since the previous value was taken.
  float dernier = 0.0f;
  long recus = 0;
  long sauts = 0;
  long demarrages_au_dernier = plateforme->demarrages.load();
  while (!abandon && (!fini || n.tampon.taille() > 0)) {
    Trames t = e.record(320);
    const long demarrages = plateforme->demarrages.load();
    bool premier = true;
    for (std::size_t i = 0; i < t.trames(); ++i) {
      if (t(i) == 0.0f) continue;
      const bool suivant = t(i) == dernier + 1.0f;
      const bool saut_permis = premier && demarrages > demarrages_au_dernier && t(i) > dernier;
      if (!suivant && !saut_permis) {
        ADD_FAILURE() << "after " << recus << " samples ending with " << dernier << ": " << t(i)
                      << (premier ? ", first of its call" : "") << ", starts " << demarrages;
        abandon = true;
        break;
      }
      sauts += suivant ? 0 : 1;
      premier = false;
      dernier = t(i);
      demarrages_au_dernier = demarrages;
      ++recus;
    }
  }
  livraison.join();
  arrets.join();
  lecteur.join();
  EXPECT_LE(recus + sauts, TOTAL);
  EXPECT_EQ(dernier, static_cast<float>(TOTAL)) << "the packet delivered after every restart";
  EXPECT_EQ(n.paquets(), static_cast<std::uint64_t>(PAQUETS));
  EXPECT_FALSE(n.erreur_notee.load()) << "a packet failed";
  test::remettre_etat();
}

// A stream being let go may still deliver a packet while the new stream delivers on its own
// queue: two receptions at once on one recorder. Each packet arrives whole and in its stream's
// order. Stereo with equal channels, so that decoding goes through the reused buffers and the
// mono samples are the values sent.
TEST(Concurrency, TwoStreamsDeliveringAtOnceKeepEveryPacketWhole) {
  constexpr int PAQUETS = 1500;
  constexpr int TRAMES = 160;
  test::remettre_etat();
  Enregistreur e(16000, std::make_shared<test::PlateformeDirecte>());
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  std::atomic<int> finis{0};
  std::atomic<bool> abandon{false};

  // Stream s sends s * 1e6 + 1, + 2, ... (exact in float below 2^24).
  auto livrer = [&](int flux) {
    float valeur = static_cast<float>(flux) * 1e6f + 1.0f;
    for (int paquet = 0; paquet < PAQUETS && !abandon; ++paquet) {
      std::vector<float> v(2 * TRAMES);
      for (int i = 0; i < TRAMES; ++i) v[2 * i] = v[2 * i + 1] = valeur++;
      while (!abandon && n.tampon.taille() + 2 * TRAMES > n.tampon.maximum()) {
        std::this_thread::yield();
      }
      livrer_paquet(n, v, 2);
    }
    ++finis;
  };
  std::thread premier(livrer, 1), second(livrer, 2);

  float dernier[3] = {0.0f, 1e6f, 2e6f};
  long recus = 0;
  while (!abandon && (finis < 2 || n.tampon.taille() > 0)) {
    Trames t = e.record(320);
    for (std::size_t i = 0; i < t.trames(); ++i) {
      const float x = t(i);
      if (x == 0.0f) continue;
      const int flux = x > 2e6f ? 2 : 1;
      if (x != dernier[flux] + 1.0f) {
        ADD_FAILURE() << "stream " << flux << " after " << dernier[flux] << ": " << x;
        abandon = true;
        break;
      }
      dernier[flux] = x;
      ++recus;
    }
  }
  premier.join();
  second.join();
  EXPECT_EQ(recus, 2L * PAQUETS * TRAMES);
  EXPECT_FALSE(n.erreur_notee.load()) << "a packet failed";
  test::remettre_etat();
}

}  // namespace
}  // namespace capture_mac
