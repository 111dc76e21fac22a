#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "allocations_test.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/tampon.hpp"

namespace capture_mac {
namespace {

using essai::MemoireLimitee;

using Horloge = std::chrono::steady_clock;

double secondes_depuis(Horloge::time_point debut) {
  return std::chrono::duration<double>(Horloge::now() - debut).count();
}

// A block whose samples are debut, debut + 1, ...: shows which samples went where.
Bloc suite(std::size_t n, float debut = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), debut);
  return Bloc(std::move(v));
}

struct CasBorne {
  const char* nom;
  std::vector<std::size_t> morceaux;
  std::size_t taille_attendue;
  std::size_t morceaux_attendus;
  float premier_attendu;  // value of the oldest sample kept
};

TEST(QueueBound, DropsWholeOldestChunksButNeverTheNewest) {
  const std::vector<CasBorne> cas = {
      {"thirty chunks fill it exactly", std::vector<std::size_t>(30, 1600), 48000, 30, 0.0f},
      {"the thirty-first drops the oldest", std::vector<std::size_t>(31, 1600), 48000, 30, 1600.0f},
      {"a whole chunk below the bound", {30000, 30000}, 30000, 1, 30000.0f},
      {"a single chunk above the bound stays whole", {60000}, 60000, 1, 0.0f},
      {"then the next chunk drops it", {60000, 1000}, 1000, 1, 60000.0f},
      {"empty appends change nothing", {0, 1000, 0}, 1000, 1, 0.0f},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Tampon t(48000);
    float valeur = 0.0f;
    for (std::size_t n : c.morceaux) {
      t.ajouter(suite(n, valeur));
      valeur += static_cast<float>(n);
    }
    EXPECT_EQ(t.taille(), c.taille_attendue);
    EXPECT_EQ(t.nombre_morceaux(), c.morceaux_attendus);
    Bloc tout = t.prendre(t.taille(), 0.0);
    ASSERT_EQ(tout.size(), c.taille_attendue);
    EXPECT_EQ(tout[0], c.premier_attendu);
    EXPECT_EQ(tout[tout.size() - 1], valeur - 1.0f);
  }
}

// Takes everything held and checks it is the run of values ending just before `suivant`.
void verifier_contenu(Tampon& t, float suivant) {
  const std::size_t annoncee = t.taille();
  const Bloc tout = t.prendre(annoncee + 1000000, 0.0);
  ASSERT_EQ(tout.size(), annoncee) << "the count does not match the samples held";
  for (std::size_t i = 0; i < tout.size(); ++i) {
    ASSERT_EQ(tout[i], suivant - static_cast<float>(tout.size() - i)) << i;
  }
}

TEST(QueueMemory, AnAppendThatRunsOutOfMemoryLeavesTheQueueAsItWas) {
  struct Cas {
    const char* nom;
    std::size_t maximum;
  };
  for (const Cas& c : {Cas{"below the bound", 1000000}, Cas{"dropping the oldest", 4}}) {
    SCOPED_TRACE(c.nom);
    Tampon t(c.maximum);
    std::size_t echecs = 0;
    // Each append is tried with memory running out at each of its allocations in turn.
    for (int i = 0; i < 100; ++i) {
      const Bloc b = suite(1, static_cast<float>(i));
      for (long permises = 0; permises < 100; ++permises) {
        const std::size_t taille = t.taille(), morceaux = t.nombre_morceaux();
        bool manque = false;
        try {
          const MemoireLimitee limite(permises);
          t.ajouter(b);
        } catch (const std::bad_alloc&) {
          manque = true;
        }
        if (!manque) break;
        ++echecs;
        ASSERT_EQ(t.taille(), taille) << "append " << i << ", allocations allowed " << permises;
        ASSERT_EQ(t.nombre_morceaux(), morceaux) << "append " << i;
      }
    }
    EXPECT_GT(echecs, 0u) << "no append needed memory: the failure was never reached";
    EXPECT_EQ(t.taille(), std::min<std::size_t>(100, c.maximum));
    verifier_contenu(t, 100.0f);
  }
}

TEST(QueueMemory, ATakeThatRunsOutOfMemoryKeepsTheCountTrue) {
  bool echec = false, reussite = false;
  for (long permises = 0; permises < 6; ++permises) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(permises));
    Tampon t(1000);
    for (int i = 0; i < 5; ++i) t.ajouter(suite(10, 10.0f * static_cast<float>(i)));
    Bloc pris;
    bool manque = false;
    try {
      const MemoireLimitee limite(permises);
      pris = t.prendre(35, 0.0);
    } catch (const std::bad_alloc&) {
      manque = true;
    }
    if (manque) {
      echec = true;
      // Either nothing was taken, or the samples taken are gone and counted as gone.
      EXPECT_TRUE(t.taille() == 50 || t.taille() == 15) << t.taille();
    } else {
      reussite = true;
      ASSERT_EQ(pris.size(), 35u);
      EXPECT_EQ(pris[34], 34.0f);
    }
    verifier_contenu(t, 50.0f);
  }
  EXPECT_TRUE(echec);
  EXPECT_TRUE(reussite);
}

TEST(QueueTake, AppendAndWholeTakeKeepTheCallersSamples) {
  Tampon t(100);
  Bloc b = suite(40);
  t.ajouter(b);
  Bloc pris = t.prendre(40, 0.0);
  EXPECT_TRUE(pris.partage_avec(b)) << "the chunk was copied on its way through the queue";
}

TEST(QueueTake, PartialTakeLeavesTheRestOfTheHeadAsAView) {
  Tampon t(10000);
  Bloc b = suite(1000);
  t.ajouter(b);
  Bloc pris = t.prendre(600, 0.0);
  ASSERT_EQ(pris.size(), 600u);
  EXPECT_EQ(pris.data(), b.data());
  EXPECT_EQ(t.taille(), 400u);
  Bloc reste = t.prendre(400, 0.0);
  ASSERT_EQ(reste.size(), 400u);
  EXPECT_EQ(reste.data(), b.data() + 600) << "the rest of the head chunk was copied";
  EXPECT_EQ(reste[0], 600.0f);
}

// Takes that end exactly on a chunk's end remove that chunk: no empty chunk stays queued.
TEST(QueueTake, TakesEndingOnAChunkBorderLeaveNoEmptyChunk) {
  struct Cas {
    const char* nom;
    std::vector<std::size_t> morceaux;
    std::vector<std::size_t> prises;
    std::size_t morceaux_restants;
  };
  const std::vector<Cas> cas = {
      {"the only chunk whole", {1000}, {1000}, 0},
      {"the head chunk whole", {1000, 500}, {1000}, 1},
      {"two chunks whole", {1000, 500, 200}, {1500}, 1},
      {"the rest of a partly taken head", {1000, 300}, {600, 400}, 1},
      {"everything in chunk-sized takes", {1000, 500}, {600, 400, 500}, 0},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Tampon t(100000);
    std::size_t total = 0;
    for (std::size_t n : c.morceaux) {
      t.ajouter(suite(n, static_cast<float>(total)));
      total += n;
    }
    std::size_t pris = 0;
    for (std::size_t n : c.prises) {
      const Bloc b = t.prendre(n, 0.0);
      ASSERT_EQ(b.size(), n);
      EXPECT_EQ(b[0], static_cast<float>(pris));
      EXPECT_EQ(b[n - 1], static_cast<float>(pris + n - 1));
      pris += n;
    }
    EXPECT_EQ(t.nombre_morceaux(), c.morceaux_restants);
    EXPECT_EQ(t.taille(), total - pris);
    verifier_contenu(t, static_cast<float>(total));
  }
}

TEST(QueueTake, TakesAcrossChunkBordersInOrder) {
  Tampon t(10000);
  for (int i = 0; i < 3; ++i) t.ajouter(suite(1000, 1000.0f * static_cast<float>(i)));
  Bloc pris = t.prendre(1600, 0.0);
  ASSERT_EQ(pris.size(), 1600u);
  for (std::size_t i = 0; i < pris.size(); ++i) ASSERT_EQ(pris[i], static_cast<float>(i)) << i;
  EXPECT_EQ(t.taille(), 1400u);
  EXPECT_EQ(t.nombre_morceaux(), 2u);
  Bloc reste = t.prendre(5000, 0.0);
  ASSERT_EQ(reste.size(), 1400u);
  EXPECT_EQ(reste[0], 1600.0f);
  EXPECT_EQ(reste[1399], 2999.0f);
}

TEST(QueueTake, ZeroCountOrZeroLimitNeverWaits) {
  Tampon t(100);
  t.ajouter(suite(10));
  auto debut = Horloge::now();
  EXPECT_TRUE(t.prendre(0, 30.0).empty());
  Bloc b = t.prendre(50, 0.0);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_TRUE(t.prendre(50, 0.0).empty());
  EXPECT_LT(secondes_depuis(debut), 5.0);
}

TEST(QueueTake, RejectsANegativeOrNanLimit) {
  Tampon t(100);
  EXPECT_THROW(t.prendre(1, -1.0), ValeurInvalide);
  EXPECT_THROW(t.prendre(1, std::nan("")), ValeurInvalide);
}

TEST(QueueWait, ReturnsWhatIsHeldWhenTheLimitPasses) {
  Tampon t(10000);
  t.ajouter(suite(1000));
  auto debut = Horloge::now();
  Bloc b = t.prendre(1600, 0.05);
  EXPECT_GE(secondes_depuis(debut), 0.05);
  EXPECT_EQ(b.size(), 1000u);
}

TEST(QueueWait, AChunkArrivingMidWaitEndsItAtOnce) {
  Tampon t(10000);
  t.ajouter(suite(1000));
  std::thread producteur([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.ajouter(suite(600, 1000.0f));
  });
  auto debut = Horloge::now();
  Bloc b = t.prendre(1600, 30.0);
  double duree = secondes_depuis(debut);
  producteur.join();
  ASSERT_EQ(b.size(), 1600u);
  EXPECT_EQ(b[1599], 1599.0f);
  EXPECT_LT(duree, 20.0) << "the take waited for its limit although enough samples came";
}

TEST(QueueWait, WakeUpsWithTooFewSamplesDoNotRestartTheLimit) {
  Tampon t(1000000);
  std::atomic<bool> fini{false};
  // A trickle of one-sample chunks wakes the reader every few milliseconds for two seconds.
  std::thread goutte([&] {
    for (int i = 0; i < 400 && !fini; ++i) {
      t.ajouter(suite(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto debut = Horloge::now();
  Bloc b = t.prendre(100000, 0.1);
  double duree = secondes_depuis(debut);
  fini = true;
  goutte.join();
  EXPECT_GE(duree, 0.1);
  EXPECT_LT(duree, 1.5) << "each wake-up restarted the full time limit";
  EXPECT_GT(b.size(), 0u);
}

TEST(QueueWait, VidingDuringAWaitDoesNotEndIt) {
  Tampon t(10000);
  t.ajouter(suite(10));
  std::thread videur([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t.vider();
  });
  auto debut = Horloge::now();
  Bloc b = t.prendre(100, 0.1);
  double duree = secondes_depuis(debut);
  videur.join();
  EXPECT_GE(duree, 0.1);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(t.taille(), 0u);
}

// A take waiting for n samples is woken by the append that brings the queue to n, and by no
// earlier one: appends that leave it short would only make it wait again.
TEST(QueueWait, OnlyTheAppendThatMeetsTheRequestWakesTheReader) {
  struct Cas {
    const char* nom;
    std::size_t maximum;
    std::size_t besoin;
    std::vector<std::size_t> trop_courts;  // appends that leave the reader short
    std::size_t dernier;                   // the append that meets its request
    float premier_attendu;                 // value of the first sample it gets
  };
  const std::vector<Cas> cas = {
      {"four packets short, the fifth meets it", 48000, 1600, {320, 320, 320, 320}, 320, 0.0f},
      {"one chunk longer than needed", 48000, 600, {}, 1000, 0.0f},
      {"one sample short until the last", 48000, 1000, {400, 599}, 1, 0.0f},
      // 600 + 600 passes the bound: the oldest goes and 600 remain, still short of 900.
      {"a drop that leaves it short", 1000, 900, {600, 600}, 300, 600.0f},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Tampon t(c.maximum);
    std::atomic<bool> rendu{false};
    Bloc pris;
    std::thread lecteur([&] {
      pris = t.prendre(c.besoin, 600.0);
      rendu = true;
    });
    while (t.en_attente() == 0) std::this_thread::yield();
    float valeur = 0.0f;
    for (std::size_t n : c.trop_courts) {
      t.ajouter(suite(n, valeur));
      valeur += static_cast<float>(n);
      EXPECT_EQ(t.reveils(), 0u) << "woken by an append of " << n;
      EXPECT_EQ(t.en_attente(), 1u);
      EXPECT_FALSE(rendu.load()) << "returned before its request could be met";
    }
    t.ajouter(suite(c.dernier, valeur));
    lecteur.join();
    EXPECT_EQ(t.reveils(), 1u);
    EXPECT_EQ(t.en_attente(), 0u);
    ASSERT_EQ(pris.size(), c.besoin);
    for (std::size_t i = 0; i < pris.size(); ++i) {
      ASSERT_EQ(pris[i], c.premier_attendu + static_cast<float>(i)) << i;
    }
  }
}

// What the listener's next take lacks, as a platform times its wakes by it: a waiting take's
// lack; between takes, the last request again. Each take moves the count on, so that one
// block is told from the next.
TEST(QueueLack, WhatTheNextTakeLacksAndWhichTakeItIs) {
  Tampon t(48000);
  EXPECT_EQ(t.manque().echantillons, 0u) << "no take yet, nothing lacks";
  (void)t.prendre(1600, 0.0);
  EXPECT_EQ(t.manque().prise, 1u);
  t.ajouter(suite(1000));
  EXPECT_EQ(t.manque().echantillons, 600u) << "the last request again, less what is held";
  std::thread lecteur([&] { (void)t.prendre(1600, 600.0); });
  while (t.en_attente() == 0) std::this_thread::yield();
  EXPECT_EQ(t.manque().echantillons, 600u);
  EXPECT_EQ(t.manque().prise, 1u);
  t.ajouter(suite(2000, 1000.0f));
  lecteur.join();
  const Tampon::Manque apres = t.manque();
  EXPECT_EQ(apres.prise, 2u);
  EXPECT_EQ(apres.echantillons, 200u) << "1600 asked again, 1400 held";
  t.ajouter(suite(500));
  EXPECT_EQ(t.manque().echantillons, 0u) << "the next block is held already";
}

// Nobody waiting, or a take that finds enough at once: appends wake no one.
TEST(QueueWait, AppendsWithoutAWaitingReaderWakeNobody) {
  Tampon t(48000);
  for (int i = 0; i < 10; ++i) t.ajouter(suite(320));
  EXPECT_EQ(t.prendre(1600, 5.0).size(), 1600u);
  EXPECT_EQ(t.prendre(1600, 0.0).size(), 1600u);
  EXPECT_EQ(t.reveils(), 0u);
  EXPECT_EQ(t.en_attente(), 0u);
}

// Two readers waiting for different counts: an append wakes them when the smaller is met, and
// the other goes on waiting until its own count is there.
TEST(QueueWait, EachWaitingReaderIsMetByItsOwnCount) {
  Tampon t(48000);
  Bloc petit, grand;
  std::atomic<bool> grand_rendu{false};
  std::thread a([&] { petit = t.prendre(100, 600.0); });
  while (t.en_attente() < 1) std::this_thread::yield();
  std::thread b([&] {
    grand = t.prendre(1000, 600.0);
    grand_rendu = true;
  });
  while (t.en_attente() < 2) std::this_thread::yield();
  t.ajouter(suite(100));
  a.join();
  EXPECT_EQ(petit.size(), 100u);
  EXPECT_EQ(t.reveils(), 1u);
  while (t.en_attente() != 1) std::this_thread::yield();
  EXPECT_FALSE(grand_rendu.load());
  t.ajouter(suite(999, 100.0f));
  EXPECT_EQ(t.reveils(), 1u) << "woken although 999 samples fall short of 1000";
  EXPECT_FALSE(grand_rendu.load());
  t.ajouter(suite(1, 1099.0f));
  b.join();
  EXPECT_EQ(t.reveils(), 2u);
  ASSERT_EQ(grand.size(), 1000u);
  EXPECT_EQ(grand[0], 100.0f);
  EXPECT_EQ(grand[999], 1099.0f);
}

// Steady appending and taking reuse the ring and the joined blocks' storage.
TEST(QueueMemory, AppendsAndJoiningTakesAllocateNothingOnceWarmedUp) {
  Tampon t(48000);
  std::vector<Bloc> paquets;
  for (int i = 0; i < 5; ++i) paquets.push_back(suite(320, 320.0f * static_cast<float>(i)));
  const auto tour = [&] {
    for (const Bloc& p : paquets) t.ajouter(p);
    const Bloc b = t.prendre(1600, 0.0);
    ASSERT_EQ(b.size(), 1600u);
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], static_cast<float>(i)) << i;
  };
  for (int i = 0; i < 3; ++i) tour();
  const unsigned long avant = essai::allocations_faites;
  for (int i = 0; i < 50; ++i) tour();
  EXPECT_EQ(essai::allocations_faites - avant, 0u);
}

}  // namespace
}  // namespace capture_mac
