#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "allocations_test.hpp"
#include "capture_mac/bloc.hpp"
#include "capture_mac/tampon.hpp"

namespace capture_mac {
namespace {

// A block of `n` samples debut, debut + 1, ... made in `r`.
Bloc suite(Reserve& r, std::size_t n, float debut = 0.0f) {
  return r.remplir(n, [&](float* cible) {
    std::iota(cible, cible + n, debut);
    return n;
  });
}

void verifier_suite(const Bloc& b, std::size_t n, float debut) {
  ASSERT_EQ(b.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(b[i], debut + static_cast<float>(i)) << i;
  }
}

TEST(Block, CopiesShareTheSamplesAndMovesLeaveAnEmptyBlock) {
  std::vector<float> v = {1, 2, 3, 4};
  const float* avant = v.data();
  Bloc a(std::move(v));
  EXPECT_EQ(a.data(), avant) << "the vector's samples were copied";
  Bloc copie_a = a;
  EXPECT_TRUE(copie_a.partage_avec(a));
  Bloc deplace = std::move(copie_a);
  EXPECT_TRUE(deplace.partage_avec(a));
  EXPECT_TRUE(copie_a.empty());
  EXPECT_EQ(copie_a.data(), nullptr);
  // The samples stay while any copy or view is held.
  Bloc vue = a.vue(1, 2);
  a = Bloc();
  deplace = Bloc();
  ASSERT_EQ(vue.size(), 2u);
  EXPECT_EQ(vue[0], 2.0f);
  EXPECT_EQ(vue[1], 3.0f);
  const Bloc c = Bloc::copie(vue.echantillons());
  EXPECT_FALSE(c.partage_avec(vue));
  EXPECT_EQ(c[1], 3.0f);
  EXPECT_TRUE(Bloc(std::vector<float>{}).empty());
  EXPECT_TRUE(Bloc::copie({}).empty());
}

TEST(Reserve, AStorageIsReusedOnlyOnceNoBlockRefersToIt) {
  struct Cas {
    const char* nom;
    bool garder_une_vue;
    bool garder_une_copie;
  };
  for (const Cas c : {Cas{"a view held", true, false}, Cas{"a copy held", false, true},
                      Cas{"nothing held", false, false}}) {
    SCOPED_TRACE(c.nom);
    Reserve r;
    Bloc a = suite(r, 100, 0.0f);
    const float* stockage_a = a.data();
    std::optional<Bloc> gardee;
    if (c.garder_une_vue) gardee = a.vue(10, 5);
    if (c.garder_une_copie) gardee = a;
    a = Bloc();
    const Bloc b = suite(r, 100, 1000.0f);
    if (gardee) {
      EXPECT_NE(b.data(), stockage_a) << "reused while a block still refers to it";
      ASSERT_EQ(gardee->data()[0], c.garder_une_vue ? 10.0f : 0.0f);
      verifier_suite(*gardee, gardee->size(), c.garder_une_vue ? 10.0f : 0.0f);
    } else {
      EXPECT_EQ(b.data(), stockage_a) << "a free storage was not reused";
    }
    verifier_suite(b, 100, 1000.0f);
  }
}

TEST(Reserve, KeepsAtMostItsBoundAndReplacesStoragesTooSmall) {
  Reserve r(2);
  {
    std::vector<Bloc> blocs;
    for (int i = 0; i < 5; ++i) blocs.push_back(suite(r, 50));
  }
  EXPECT_EQ(r.libres(), 2u);
  // Larger than any kept: a fitting one is made, and it is kept in turn.
  const float* grand = nullptr;
  {
    const Bloc b = suite(r, 500, 7.0f);
    grand = b.data();
    verifier_suite(b, 500, 7.0f);
  }
  const Bloc encore = suite(r, 500, 9.0f);
  verifier_suite(encore, 500, 9.0f);
  EXPECT_EQ(encore.data(), grand);
}

TEST(Reserve, AFillThatFailsOrWritesNothingKeepsNothing) {
  Reserve r;
  { const Bloc chauffe = suite(r, 10); }
  ASSERT_EQ(r.libres(), 1u);
  EXPECT_THROW(r.remplir(10, [](float*) -> std::size_t { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(r.libres(), 1u) << "the storage of a failed fill was lost";
  const Bloc vide = r.remplir(10, [](float*) { return std::size_t{0}; });
  EXPECT_TRUE(vide.empty());
  EXPECT_EQ(r.libres(), 1u);
  const Bloc court = r.remplir(10, [](float* c) {
    c[0] = 4.0f;
    return std::size_t{1};
  });
  ASSERT_EQ(court.size(), 1u);
  EXPECT_EQ(court[0], 4.0f);
}

TEST(Reserve, BlocksOutliveTheirReserve) {
  Bloc survivant;
  {
    Reserve r;
    { const Bloc rendu = suite(r, 64); }
    survivant = suite(r, 64, 3.0f);
  }
  // Read after the reserve is gone, then freed with the block: the sanitizers see any fault.
  verifier_suite(survivant, 64, 3.0f);
  Bloc copie_s = survivant;
  survivant = Bloc();
  verifier_suite(copie_s, 64, 3.0f);
}

TEST(Reserve, WarmedUpItAllocatesNothing) {
  Reserve r;
  for (int i = 0; i < 3; ++i) {
    const Bloc b = suite(r, 320);
  }
  const unsigned long avant = essai::allocations_faites;
  for (int i = 0; i < 100; ++i) {
    const Bloc b = suite(r, 320, static_cast<float>(i));
    ASSERT_EQ(b[319], static_cast<float>(i) + 319.0f);
  }
  EXPECT_EQ(essai::allocations_faites - avant, 0u);
}

// The reserve goes on one thread while its blocks are let go on another: a storage given back
// just as the reserve empties its slot must still be freed once (the sanitizers' runs see a
// leak, a double free or a race), and every block keeps its samples until it goes.
TEST(Reserve, GoingWhileItsBlocksAreLetGoElsewhere) {
  for (int tour = 0; tour < 300; ++tour) {
    auto r = std::make_unique<Reserve>(4);
    std::vector<Bloc> blocs;
    for (int i = 0; i < 3; ++i) blocs.push_back(suite(*r, 32, static_cast<float>(i)));
    { const Bloc rendu = suite(*r, 32); }
    std::size_t faux = 0;
    std::thread lacheur([&] {
      for (Bloc& b : blocs) {
        for (std::size_t i = 0; i < b.size(); ++i) {
          faux += b[i] != static_cast<float>(&b - blocs.data()) + static_cast<float>(i);
        }
        b = Bloc();
      }
    });
    r.reset();
    lacheur.join();
    ASSERT_EQ(faux, 0u) << tour;
  }
}

// Blocks made on one thread and let go on another, through the queue, as reception and record
// do: every sample read is the one written, so no storage came back while still in use. Both
// kinds of reserve: the one that reception alone borrows from empties its slots without an
// exchange.
TEST(Reserve, BlocksMadeAndLetGoOnTwoThreads) {
  constexpr int PAQUETS = 3000;
  constexpr std::size_t LONGUEUR = 64;
  for (const auto preneurs : {Reserve::Preneurs::PLUSIEURS, Reserve::Preneurs::UN_A_LA_FOIS}) {
    SCOPED_TRACE(preneurs == Reserve::Preneurs::UN_A_LA_FOIS ? "un preneur" : "plusieurs");
    Reserve r(256, preneurs);
    Tampon t(1u << 20);
    std::thread producteur([&] {
      for (int i = 0; i < PAQUETS; ++i) {
        t.ajouter(suite(r, LONGUEUR, static_cast<float>(i * LONGUEUR)));
      }
    });
    std::size_t lus = 0;
    std::size_t faux = 0;
    while (lus < PAQUETS * LONGUEUR && faux == 0) {
      const Bloc b = t.prendre(3 * LONGUEUR / 2, 10.0);
      if (b.empty()) break;
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != static_cast<float>(lus + i)) ++faux;
      }
      lus += b.size();
    }
    producteur.join();
    EXPECT_EQ(faux, 0u);
    EXPECT_EQ(lus, PAQUETS * LONGUEUR);
  }
}

// A reserve made for a single borrower takes storages back from its slots without an exchange,
// so its blocks are made by one thread at a time: a second thread making one while the first
// is still filling its own ends the process where assertions are. One after the other, two
// threads are fine, and a reserve of several borrowers lets them overlap.
TEST(Reserve, TwoBorrowersAtOnceOfASingleBorrowerReserveEndTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked only where assertions are";
#else
  // A block made here while a second thread is inside the fill of its own.
  const auto chevaucher = [](Reserve& r) {
    std::promise<void> dedans;
    std::promise<void> liberer;
    std::thread premier([&] {
      (void)r.remplir(4, [&](float* cible) {
        dedans.set_value();
        liberer.get_future().wait();
        cible[0] = 1.0f;
        return std::size_t{1};
      });
    });
    dedans.get_future().wait();
    Bloc b = suite(r, 4, 5.0f);
    liberer.set_value();
    premier.join();
    return b;
  };
  {
    Reserve plusieurs;
    verifier_suite(chevaucher(plusieurs), 4, 5.0f);
    Reserve un(256, Reserve::Preneurs::UN_A_LA_FOIS);
    std::thread([&] { (void)suite(un, 4); }).join();
    verifier_suite(suite(un, 4, 5.0f), 4, 5.0f);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Reserve un(256, Reserve::Preneurs::UN_A_LA_FOIS);
        (void)chevaucher(un);
      },
      "remplir \\(.* un seul preneur\\) appel.* depuis un fil pendant qu'un autre y est");
#endif
}

}  // namespace
}  // namespace capture_mac
