// What the binding does in cases that the stand-in brings about only on request: packets that
// come before the start is answered, several displays, and a runtime that knows neither of
// ScreenCaptureKit's protocols.

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture_mac/macos/flux.hpp"
#include "capture_mac/macos/sortie.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::Cadre;
using macos::Class;

class StandInControls : public AvecDoublure {};

// The sound of "other applications" as a gate: the first `libres` packets go through, then the
// stream's producing thread is held in its next fill until the gate opens, so that no packet
// comes meanwhile. Opens when it goes, before the stand-in waits for its threads.
class Vanne {
 public:
  explicit Vanne(long libres) : libres_(libres) {}
  ~Vanne() { ouvrir(); }
  Vanne(const Vanne&) = delete;
  Vanne& operator=(const Vanne&) = delete;

  void ouvrir() {
    std::lock_guard<std::mutex> g(verrou_);
    ouverte_ = true;
    condition_.notify_all();
  }
  // A doublure_source_son: the frames stay as the stand-in gives them (silence).
  static void remplir(void* contexte, float*, long, int, double, long long) {
    auto* v = static_cast<Vanne*>(contexte);
    std::unique_lock<std::mutex> l(v->verrou_);
    if (v->remplis_++ >= v->libres_) v->condition_.wait(l, [&] { return v->ouverte_; });
  }

 private:
  const long libres_;
  std::mutex verrou_;
  std::condition_variable condition_;
  long remplis_ = 0;
  bool ouverte_ = false;
};

TEST_F(StandInControls, ASuccessfulStartResetsTheLastPacketEvenAfterPacketsCame) {
  constexpr long AVANT = 3;
  Vanne vanne(AVANT);
  D().doublure_son_rappel(&Vanne::remplir, &vanne);
  doublure_sck_reponse_apres_paquets(AVANT);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();

  // The start was answered only once AVANT packets had been received, and none came since.
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO), AVANT);
  EXPECT_EQ(n.paquets(), static_cast<std::uint64_t>(AVANT));
  EXPECT_EQ(n.dernier_paquet.load(), 0.0);

  // Each of those packets had marked its time, as the next one does.
  vanne.ouvrir();
  ASSERT_TRUE(attendre_que([&] { return n.paquets() > static_cast<std::uint64_t>(AVANT); }));
  EXPECT_EQ(n.dernier_paquet.load(), HorlogeManuelle::lire());
  EXPECT_TRUE(n.vivant.load());
}

TEST_F(StandInControls, WithThreeDisplaysTheFilterFollowsTheFirstListedExcludingNoWindow) {
  D().doublure_sck_contenu(DOUBLURE_CONTENU_ECRANS, 3);
  ASSERT_EQ(doublure_sck_ecran_du_flux(), 0);
  ASSERT_EQ(doublure_sck_fenetres_exclues(), -1);
  Enregistreur e;
  macos::_demarrer(e.noyau());
  ASSERT_TRUE(e.noyau().vivant.load());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 1);
  EXPECT_EQ(doublure_sck_ecran_du_flux(), 1)
      << "les écrans sont numérotés dans l'ordre de la liste";
  EXPECT_EQ(doublure_sck_fenetres_exclues(), 0);
}

[[noreturn]] void quitter(int code, const char* raison) {
  std::fprintf(stderr, "%s\n", raison);
  std::_Exit(code);
}

// The child's side of the test below; its exit status tells the parent what went wrong.
[[noreturn]] void classe_sans_protocoles() {
  const Cadre& c = macos::charger();
  if (c.objc_lookUpClass("QuorvelSortieAudio")) quitter(2, "la classe existe déjà");
  macos::Protocol* const protocoles[] = {c.objc_getProtocol("SCStreamOutput"),
                                         c.objc_getProtocol("SCStreamDelegate")};
  for (macos::Protocol* p : protocoles) {
    if (!p) quitter(3, "un protocole manquait avant le contrôle");
  }
  doublure_sck_protocoles(0);
  if (c.objc_getProtocol("SCStreamOutput") || c.objc_getProtocol("SCStreamDelegate")) {
    quitter(4, "le runtime connaît encore un protocole");
  }

  const Class k = macos::_classe_sortie();
  if (!k || k != c.objc_lookUpClass("QuorvelSortieAudio")) quitter(5, "classe non inscrite");

  using Liste = macos::Protocol** (*)(Class, unsigned int*);
  using Adopte = macos::BOOL (*)(Class, macos::Protocol*);
  const auto liste = reinterpret_cast<Liste>(D().symbole("class_copyProtocolList"));
  const auto adopte = reinterpret_cast<Adopte>(D().symbole("class_conformsToProtocol"));
  if (!liste || !adopte) quitter(6, "symbole du runtime introuvable");
  unsigned int nombre = 99;
  macos::Protocol** adoptes = liste(k, &nombre);
  const bool aucun = nombre == 0 && !adoptes;
  std::free(adoptes);
  if (!aucun) quitter(7, "la classe adopte un protocole");
  for (macos::Protocol* p : protocoles) {
    if (adopte(k, p)) quitter(8, "la classe se conforme à un protocole");
  }

  struct Attendu {
    macos::SEL selecteur;
    const char* encodage;
  };
  for (const Attendu& a : {Attendu{c.sel.stream_didOutputSampleBuffer_ofType,
                                   "v40@0:8@16^{opaqueCMSampleBuffer=}24q32"},
                           Attendu{c.sel.stream_didStopWithError, "v32@0:8@16@24"}}) {
    const macos::Method m = c.class_getInstanceMethod(k, a.selecteur);
    const char* e = m ? c.method_getTypeEncoding(m) : nullptr;
    if (!e || std::strcmp(e, a.encodage) != 0) {
      quitter(9, "encodage inattendu d'une méthode");
    }
  }
  std::_Exit(0);
}

// In a process of its own, where the class does not exist yet and the runtime has forgotten
// both protocols before the class is made: the class is made all the same, adopts nothing, and
// its methods carry the encodings of the binding's own.
TEST_F(StandInControls, WithoutKnownProtocolsTheOutputClassIsMadeWithoutThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(classe_sans_protocoles(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace capture_mac::test
