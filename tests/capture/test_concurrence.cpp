// Threads meeting in a live recorder: a producer on the delivery side, the listener taking
// blocks, a stop notifier and a reader of the alert. Meant for the ThreadSanitizer build; in
// every build it checks that samples come out in the order they went in.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "outils_test.hpp"

namespace capture_mac {
namespace {

// Starts always succeed; the stop notifier's reports only make the next record restart.
class PlateformeToujours : public Plateforme {
 public:
  void demarrer(Noyau& n) override {
    n.vivant.store(false);
    n.format.ecrire(std::nullopt);
    n.reechantillonneur.ecrire(nullptr);
    n.dernier_paquet.store(0.0);
    n.vivant.store(true);
  }
  void arreter(Noyau& n) noexcept override { n.vivant.store(false); }
};

TEST(Concurrence, ProducerListenerStopsAndAlertReadersShareARecorder) {
  test::remettre_etat();
  Enregistreur e(16000, std::make_shared<PlateformeToujours>());
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  std::atomic<bool> fini{false};

  std::thread producteur([&] {
    float valeur = 1.0f;
    for (int paquet = 0; paquet < 2000; ++paquet) {
      std::vector<float> v(160);
      for (float& x : v) x = valeur++;
      n.tampon.ajouter(Bloc(std::move(v)));
      n.format.ecrire(FormatSon{16000, 1, 32, true, true});
      n.dernier_paquet.store(horloge::maintenant());
      n.paquets.fetch_add(1);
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

  // The listener: what it takes must be increasing, zeros aside; the queue may drop old chunks.
  float dernier = 0.0f;
  long recus = 0;
  while (!fini || n.tampon.taille() > 0) {
    Trames t = e.record(320);
    for (std::size_t i = 0; i < t.trames(); ++i) {
      if (t(i) == 0.0f) continue;
      ASSERT_GT(t(i), dernier);
      dernier = t(i);
      ++recus;
    }
  }
  producteur.join();
  arrets.join();
  lecteur.join();
  EXPECT_GT(recus, 0);
  EXPECT_EQ(n.paquets.load(), 2000u);
  test::remettre_etat();
}

}  // namespace
}  // namespace capture_mac
