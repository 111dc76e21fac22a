// The dynamic loader's binder that every library of the component is opened with: what it
// binds and where from, how its failures read (users see these texts), and that a library it
// opened goes away with it unless told to stay.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "capture_mac/bibliotheque.hpp"
#include "capture_mac/erreurs.hpp"
#include "tests/launcher/dossier_temporaire.hpp"

namespace capture_mac {
namespace {

using ::testing::StartsWith;

constexpr const char* ESSAI = BIBLIOTHEQUE_ESSAI;

static_assert(!std::is_copy_constructible_v<BibliothequeChargee>);
static_assert(std::is_nothrow_move_constructible_v<BibliothequeChargee>);

// Whether the process holds the library at `chemin` now; the probe itself keeps nothing.
bool en_memoire(const char* chemin) {
  void* p = ::dlopen(chemin, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (p) ::dlclose(p);
  return p != nullptr;
}

TEST(LoadedLibrary, BindsTypedPointersFromItsOwnHandleOnly) {
  for (const bool a_cote : {false, true}) {
    SCOPED_TRACE(a_cote ? "beside the module" : "by path");
    const BibliothequeChargee b =
        a_cote ? BibliothequeChargee::ouvrir_a_cote("essai", FICHIER_BIBLIOTHEQUE_ESSAI)
               : BibliothequeChargee::ouvrir("essai", ESSAI);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.chemin(), a_cote ? FICHIER_BIBLIOTHEQUE_ESSAI : ESSAI);
    int (*valeur)() = nullptr;
    b.lier(valeur, "quorvel_essai_valeur");
    EXPECT_EQ(valeur(), 42);
    int* donnee = nullptr;
    b.lier(donnee, "quorvel_essai_donnee");
    EXPECT_EQ(*donnee, 7);

    int (*absente)() = valeur;
    EXPECT_FALSE(b.lier_si_present(absente, "quorvel_essai_absente"));
    EXPECT_EQ(absente, nullptr);
    EXPECT_TRUE(b.lier_si_present(absente, "quorvel_essai_valeur"));
    EXPECT_EQ(absente, valeur);
    // Local to its handle: nothing else in the process resolves to it.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "quorvel_essai_valeur"), nullptr);
  }
}

struct CasEchec {
  const char* nom;
  std::function<void()> agir;
  std::string debut;  // the message's beginning; the whole message when `entier`
  bool entier;
};

void PrintTo(const CasEchec& cas, std::ostream* flux) {
  *flux << cas.nom;
}

class LoadedLibraryFailure : public ::testing::TestWithParam<CasEchec> {};

TEST_P(LoadedLibraryFailure, NamesTheSymbolTheLibraryAndItsPath) {
  const CasEchec& cas = GetParam();
  try {
    cas.agir();
    ADD_FAILURE() << "aurait dû échouer";
  } catch (const ErreurExecution& e) {
    const std::string texte = e.what();
    if (cas.entier) {
      EXPECT_EQ(texte, cas.debut);
    } else {
      // Then the loader's own reason.
      EXPECT_THAT(texte, StartsWith(cas.debut));
      EXPECT_GT(texte.size(), cas.debut.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedLibraryFailure,
    ::testing::Values(
        CasEchec{"missing_library",
                 [] { (void)BibliothequeChargee::ouvrir("Absente", "/nulle/part/libabsente.so"); },
                 "impossible de charger Absente (/nulle/part/libabsente.so) : ", false},
        CasEchec{"missing_beside_and_on_the_search_path",
                 [] { (void)BibliothequeChargee::ouvrir_a_cote("Absente", "libabsente.so"); },
                 "impossible de charger Absente (libabsente.so) : ", false},
        CasEchec{
            "missing_symbol",
            [] {
              int (*f)() = nullptr;
              BibliothequeChargee::ouvrir("essai", ESSAI).lier(f, "quorvel_essai_absente");
            },
            std::string("symbole quorvel_essai_absente introuvable dans essai (") + ESSAI + ")",
            true},
        CasEchec{"symbol_refused_by_its_caller",
                 [] { BibliothequeChargee::ouvrir("essai", ESSAI).manque("quorvel_essai_valeur"); },
                 std::string("symbole quorvel_essai_valeur introuvable dans essai (") + ESSAI + ")",
                 true}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST(LoadedLibrary, TryingReportsTheLoadersReasonWithoutFailing) {
  std::string raison = "avant";
  const BibliothequeChargee absente =
      BibliothequeChargee::essayer("Absente", "/nulle/part/libabsente.so", raison);
  EXPECT_FALSE(absente);
  EXPECT_THAT(raison, ::testing::HasSubstr("/nulle/part/libabsente.so"));
  EXPECT_EQ(absente.chercher("quorvel_essai_valeur"), nullptr);
  const BibliothequeChargee essai = BibliothequeChargee::essayer("essai", ESSAI, raison);
  EXPECT_TRUE(essai);
  EXPECT_EQ(raison, "");
}

// A library cut short is refused before the loader maps it (the process would die of SIGBUS
// there, mapping segments past the file's end), with its path and the reason.
TEST(LoadedLibrary, ATruncatedFileIsRefusedWithItsPath) {
  std::ifstream source(ESSAI, std::ios::binary);
  std::string octets(std::istreambuf_iterator<char>(source), {});
  ASSERT_GT(octets.size(), 4096u);
  octets.resize(4096);
  const essai::DossierTemporaire dossier("quorvel-bibliotheque");
  const std::string tronquee = (dossier.chemin() / FICHIER_BIBLIOTHEQUE_ESSAI).string();
  {
    std::ofstream fichier(tronquee, std::ios::binary);
    fichier << octets;
    ASSERT_TRUE(fichier.flush());
  }
  const std::string debut = "impossible de charger essai (" + tronquee + ") : ";
  try {
    (void)BibliothequeChargee::ouvrir("essai", tronquee);
    ADD_FAILURE() << "aurait dû échouer";
  } catch (const ErreurExecution& e) {
    EXPECT_THAT(e.what(), StartsWith(debut));
  }
  std::string raison;
  EXPECT_FALSE(BibliothequeChargee::essayer("essai", tronquee, raison));
  EXPECT_NE(raison, "");
#ifndef __APPLE__
  EXPECT_THAT(raison, ::testing::HasSubstr("au-delà de la fin du fichier"));
#endif
}

TEST(LoadedLibrary, ClosesWhenDestroyedOrReplacedAndStaysWhenToldTo) {
  ASSERT_FALSE(en_memoire(ESSAI));
  {
    BibliothequeChargee b = BibliothequeChargee::ouvrir("essai", ESSAI);
    EXPECT_TRUE(en_memoire(ESSAI));
    BibliothequeChargee deplacee = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(deplacee);
    EXPECT_NE(deplacee.chercher("quorvel_essai_valeur"), nullptr);
    EXPECT_TRUE(en_memoire(ESSAI));
    deplacee = BibliothequeChargee();
    EXPECT_FALSE(en_memoire(ESSAI));
    deplacee = BibliothequeChargee::ouvrir("essai", ESSAI);
    EXPECT_TRUE(en_memoire(ESSAI));
  }
  EXPECT_FALSE(en_memoire(ESSAI));

  int (*valeur)() = nullptr;
  {
    BibliothequeChargee b = BibliothequeChargee::ouvrir("essai", ESSAI);
    b.laisser_ouverte();
    // Told before a move: the object it moves to keeps it open too.
    const BibliothequeChargee deplacee = std::move(b);
    deplacee.lier(valeur, "quorvel_essai_valeur");
  }
  ASSERT_TRUE(en_memoire(ESSAI));
  EXPECT_EQ(valeur(), 42);
  // Exactly one reference was kept: letting it go here unloads the library.
  void* p = ::dlopen(ESSAI, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(p, nullptr);
  ::dlclose(p);
  ::dlclose(p);
  EXPECT_FALSE(en_memoire(ESSAI));
}

}  // namespace
}  // namespace capture_mac
