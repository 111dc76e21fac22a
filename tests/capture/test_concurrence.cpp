// Threads meeting in a live recorder: packets received on the delivery side, the listener taking
// blocks, a stop notifier and a reader of the alert. Meant for the ThreadSanitizer build; in
// every build it checks that the listener gets every sample received, once and in order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "outils_test.hpp"
#include "test_paquets_factices.hpp"

namespace capture_mac {
namespace {

// Starts always succeed; the stop notifier's reports only make the next record restart. A real
// start lets go of the previous stream before it forgets the stream's format; here packets keep
// coming, so only the format is forgotten, and the next packet reads it again.
class PlateformeToujours : public Plateforme {
 public:
  void demarrer(Noyau& n) override {
    n.vivant.store(false);
    n.format.ecrire(std::nullopt);
    n.dernier_paquet.store(0.0);
    n.vivant.store(true);
  }
  void arreter(Noyau& n) noexcept override { n.vivant.store(false); }
};

TEST(Concurrence, ReceptionListenerStopsAndAlertReadersShareARecorder) {
  constexpr int PAQUETS = 2000;
  constexpr int TRAMES = 160;
  constexpr long TOTAL = static_cast<long>(PAQUETS) * TRAMES;
  test::remettre_etat();
  Enregistreur e(16000, std::make_shared<PlateformeToujours>());
  Noyau& n = e.noyau();
  n.modules.store(&essai::liaison());
  auto portee = e.entrer();
  std::atomic<bool> fini{false};
  std::atomic<bool> abandon{false};  // the listener saw a fault and takes no more

  // The delivery queue: mono 32-bit float packets at the recorder's rate holding 1, 2, 3, ...
  // It waits for room rather than let the queue drop chunks, so that nothing may go missing.
  std::thread livraison([&] {
    const auto d = essai::description(16000, 1, 32, 9);
    float valeur = 1.0f;
    for (int paquet = 0; paquet < PAQUETS; ++paquet) {
      std::vector<float> v(TRAMES);
      for (float& x : v) x = valeur++;
      essai::PaquetFactice p = essai::paquet(d, TRAMES, v);
      while (!abandon && n.tampon.taille() + TRAMES > n.tampon.maximum()) {
        std::this_thread::yield();
      }
      n._recevoir(p.ref());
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

  // The listener: every value received comes out once, in order; zeros are padding.
  float dernier = 0.0f;
  long recus = 0;
  while (!abandon && (!fini || n.tampon.taille() > 0)) {
    Trames t = e.record(320);
    for (std::size_t i = 0; i < t.trames(); ++i) {
      if (t(i) == 0.0f) continue;
      if (t(i) != dernier + 1.0f) {
        ADD_FAILURE() << "after " << recus << " samples ending with " << dernier << ": " << t(i);
        abandon = true;
        break;
      }
      dernier = t(i);
      ++recus;
    }
  }
  livraison.join();
  arrets.join();
  lecteur.join();
  EXPECT_EQ(recus, TOTAL);
  EXPECT_EQ(dernier, static_cast<float>(TOTAL));
  EXPECT_EQ(n.paquets.load(), static_cast<std::uint64_t>(PAQUETS));
  EXPECT_FALSE(n.erreur_notee.load()) << "a packet failed";
  test::remettre_etat();
}

}  // namespace
}  // namespace capture_mac
