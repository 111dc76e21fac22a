// The stand-in's ScreenCaptureKit, driven as the macOS binding drives the platform's: typed
// message sends, hand-made Blocks-ABI handlers, a run-time output class, CoreMedia reads.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../echelle_attentes.hpp"
#include "doublure/controle.h"
#include "test_sck_outils.hpp"

namespace {

using namespace essai;

constexpr const char* DOMAINE_SCK = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
// Seconds: a bound on waits that should end at once.
const double ATTENTE = 10.0 * quorvel_test::echelle_attentes();

// Every test starts from the defaults and must leave nothing alive behind it: the stand-in's
// threads are waited for, and every object it counts has gone.
class Sck : public ::testing::Test {
 protected:
  void SetUp() override {
    doublure_sck_reinitialiser();
    doublure_systeme_reinitialiser();
    ASSERT_EQ(doublure_files_attendre_fin(ATTENTE), 1);
    avant_ = doublure_vivants(nullptr);
  }
  void TearDown() override {
    doublure_sck_reinitialiser();
    doublure_systeme_reinitialiser();
    EXPECT_EQ(doublure_files_attendre_fin(ATTENTE), 1);
    EXPECT_EQ(doublure_vivants(nullptr), avant_)
        << "NSError " << doublure_vivants("NSError") << ", SCStream "
        << doublure_vivants("SCStream") << ", bloc " << doublure_vivants("bloc")
        << ", CMSampleBuffer " << doublure_vivants("CMSampleBuffer");
  }

  // The content of a query that is expected to succeed at once (owned by the answer).
  std::shared_ptr<Reponse> contenu() {
    auto r = demander_contenu();
    EXPECT_TRUE(r->attendre(ATTENTE));
    EXPECT_EQ(r->erreur, nullptr) << texte_erreur(r->erreur);
    return r;
  }

  long avant_ = 0;
};

// ---- Content ----

struct CasContenu {
  const char* nom;
  doublure_sck_mode_contenu mode;
  int ecrans;
  bool contenu;
  long liste;  // -1: nil list
};

TEST_F(Sck, ContentQueryAnswersOnAThreadOfItsOwnAsScripted) {
  const std::vector<CasContenu> cas = {
      {"three displays", DOUBLURE_CONTENU_ECRANS, 3, true, 3},
      {"an empty list", DOUBLURE_CONTENU_ECRANS, 0, true, 0},
      {"no list", DOUBLURE_CONTENU_SANS_LISTE, 2, true, -1},
      {"no content and no error", DOUBLURE_CONTENU_AUCUN, 1, false, -1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    doublure_sck_contenu(c.mode, c.ecrans);
    auto r = demander_contenu();
    ASSERT_TRUE(r->attendre(ATTENTE));
    EXPECT_EQ(r->erreur, nullptr);
    EXPECT_NE(r->fil, doublure_fil_courant());
    EXPECT_EQ(r->fil, doublure_sck_fil_reponse(DOUBLURE_SCK_CONTENU));
    ASSERT_EQ(r->contenu != nullptr, c.contenu);
    if (!r->contenu) continue;
    Bassin bassin;  // the getter hands the list out autoreleased
    id ecrans = msg<id>(r->contenu, "displays");
    ASSERT_EQ(ecrans != nullptr, c.liste >= 0);
    if (!ecrans) continue;
    ASSERT_EQ(msg<NSUInteger>(ecrans, "count"), static_cast<NSUInteger>(c.liste));
    for (long i = 0; i < c.liste; ++i) {
      id e = msg<id, NSUInteger>(ecrans, "objectAtIndex:", i);
      EXPECT_EQ(msg<uint32_t>(e, "displayID"), static_cast<uint32_t>(i + 1));
      EXPECT_EQ(msg<NSInteger>(e, "width"), i == 0 ? 1920 : 1280);
    }
  }
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_REQUETES_CONTENU), 4);
}

// A handler that keeps the content without retaining it, as a careless binding would.
struct Garde {
  id contenu = nullptr;
  long vivants_pendant = 0;
};
void garder_sans_retenir(Bloc<Garde, id, id>* b, id contenu, id) {
  b->etat->contenu = contenu;
  b->etat->vivants_pendant = doublure_vivants("SCShareableContent");
}

std::shared_ptr<Garde> contenu_garde_sans_retenir() {
  auto g = std::make_shared<Garde>();
  Bloc<Garde, id, id> bloc(g, &garder_sans_retenir, "v24@?0@8@16");
  reinterpret_cast<void (*)(Class, SEL, BOOL, BOOL, void*)> (&objc_msgSend)(
      objc_getClass("SCShareableContent"),
      sel_registerName("getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:"
                       "completionHandler:"),
      0, 1, &bloc);
  EXPECT_EQ(doublure_sck_attendre_fils(ATTENTE), 1);
  return g;
}

TEST_F(Sck, ContentGoesWhenTheHandlerReturns) {
  auto g = contenu_garde_sans_retenir();
  EXPECT_NE(g->contenu, nullptr);
  EXPECT_EQ(g->vivants_pendant, 1);
  EXPECT_EQ(doublure_vivants("SCShareableContent"), 0);
  EXPECT_EQ(doublure_vivants("SCDisplay"), 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SckDeathTest, ContentKeptWithoutRetainIsUseAfterFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(msg<id>(contenu_garde_sans_retenir()->contenu, "displays"), "heap-use-after-free");
}
#endif

// ---- Late, held and lost answers ----

struct CasTardif {
  const char* nom;
  double delai;
  bool relacher;
  long reponses;
};

TEST_F(Sck, AnswerAfterTheWaiterGaveUpIsHarmless) {
  const std::vector<CasTardif> cas = {
      {"late by a delay", 0.05, false, 1},
      {"held until released", DOUBLURE_RETENU, true, 1},
      {"never, dropped by the reset", DOUBLURE_JAMAIS, false, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    doublure_sck_delai(DOUBLURE_SCK_CONTENU, c.delai);
    std::weak_ptr<Reponse> temoin;
    bool venue = true;
    {
      auto r = demander_contenu();
      temoin = r;
      r->venue_a_la_fin = &venue;
      EXPECT_FALSE(r->attendre(0.005));  // the waiter gives up and drops its reference
    }
    EXPECT_FALSE(temoin.expired());  // the handler's copy still holds the state
    EXPECT_EQ(doublure_vivants("bloc"), 1);
    if (c.relacher) {
      EXPECT_EQ(doublure_sck_relacher(), 1);
    }
    EXPECT_EQ(doublure_sck_attendre_fils(ATTENTE), 1);
    EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_REPONSES), c.reponses);
    EXPECT_EQ(temoin.expired(), c.reponses == 1);  // a handler never called is still held
    doublure_sck_reinitialiser();                  // which drops it
    EXPECT_TRUE(temoin.expired());
    EXPECT_EQ(venue, c.reponses == 1);
    EXPECT_EQ(doublure_vivants("bloc"), 0);
    EXPECT_EQ(doublure_vivants("SCShareableContent"), 0);
  }
}

TEST_F(Sck, DelayedAnswerComesAfterTheDelayOnAnotherThread) {
  doublure_sck_delai(DOUBLURE_SCK_CONTENU, 0.05);
  auto r = demander_contenu();
  EXPECT_FALSE(r->attendre(0.005));
  ASSERT_TRUE(r->attendre(ATTENTE));
  EXPECT_NE(r->contenu, nullptr);
  EXPECT_NE(r->fil, doublure_fil_courant());
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_REPONSES), 1);
}

// ---- Errors ----

struct CasErreur {
  const char* nom;
  doublure_sck_appel appel;
  const char* domaine;
  long code;
  const char* texte;
  const char* attendu;
};

TEST_F(Sck, ScriptedErrorsReachEachCall) {
  const std::vector<CasErreur> cas = {
      {"content", DOUBLURE_SCK_CONTENU, "EssaiDomaine", 42, "liste refusée",
       "EssaiDomaine 42 : liste refusée"},
      {"audio output", DOUBLURE_SCK_SORTIE_AUDIO, DOMAINE_SCK, -3812, "Invalid parameter",
       "com.apple.ScreenCaptureKit.SCStreamErrorDomain -3812 : Invalid parameter"},
      {"screen output", DOUBLURE_SCK_SORTIE_ECRAN, "D", -1, nullptr,
       "D -1 : The operation couldn\u2019t be completed. (D error -1.)"},
      {"start", DOUBLURE_SCK_DEMARRAGE, DOMAINE_SCK, -3802, "échec",
       "com.apple.ScreenCaptureKit.SCStreamErrorDomain -3802 : échec"},
      {"stop", DOUBLURE_SCK_ARRET, "NSOSStatusErrorDomain", 7, "arrêt",
       "NSOSStatusErrorDomain 7 : arrêt"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    doublure_sck_reinitialiser();
    doublure_sck_erreur(c.appel, c.domaine, c.code, c.texte);
    Bassin exterieur;  // for the localized descriptions read here
    auto collecteur = std::make_shared<Collecteur>();
    std::string obtenu;
    if (c.appel == DOUBLURE_SCK_CONTENU) {
      auto r = demander_contenu();
      ASSERT_TRUE(r->attendre(ATTENTE));
      EXPECT_EQ(r->contenu, nullptr);
      obtenu = texte_erreur(r->erreur);
    } else {
      auto r = contenu();
      id sortie = nouvelle_sortie(collecteur);
      id flux = nouveau_flux(r->contenu, ReglagesFlux{}, sortie);
      {
        Bassin bassin;
        id erreur = nullptr;
        const NSInteger type = c.appel == DOUBLURE_SCK_SORTIE_ECRAN ? 0 : 1;
        const BOOL ajoute = ajouter_sortie(flux, sortie, type, nullptr, &erreur);
        if (c.appel == DOUBLURE_SCK_SORTIE_AUDIO || c.appel == DOUBLURE_SCK_SORTIE_ECRAN) {
          EXPECT_FALSE(ajoute);
          obtenu = texte_erreur(erreur);
          EXPECT_EQ(doublure_vivants("NSError"), 1);  // autoreleased: alive until the pool goes
        } else {
          EXPECT_TRUE(ajoute);
          EXPECT_EQ(erreur, nullptr);
        }
      }
      EXPECT_EQ(doublure_vivants("NSError"), 0);
      if (c.appel == DOUBLURE_SCK_DEMARRAGE || c.appel == DOUBLURE_SCK_ARRET) {
        auto debut = lancer(flux, "startCaptureWithCompletionHandler:");
        ASSERT_TRUE(debut->attendre(ATTENTE));
        if (c.appel == DOUBLURE_SCK_DEMARRAGE) {
          obtenu = texte_erreur(debut->erreur);
          EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 0);  // refused: not started
        } else {
          EXPECT_EQ(debut->erreur, nullptr);
          auto fin = lancer(flux, "stopCaptureWithCompletionHandler:");
          ASSERT_TRUE(fin->attendre(ATTENTE));
          obtenu = texte_erreur(fin->erreur);
          EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 0);  // stopped anyway
        }
      }
      liberer(flux);
      liberer(sortie);
    }
    EXPECT_EQ(obtenu, c.attendu);
  }
}

TEST_F(Sck, WithoutPermissionContentAndStartAreDeclined) {
  doublure_autorisation_donner(0);
  auto refus = demander_contenu();
  ASSERT_TRUE(refus->attendre(ATTENTE));
  EXPECT_EQ(refus->contenu, nullptr);
  ASSERT_NE(refus->erreur, nullptr);
  EXPECT_EQ(msg<NSInteger>(refus->erreur, "code"), -3801);
  {
    Bassin bassin;
    EXPECT_EQ(texte(msg<id>(refus->erreur, "domain")), DOMAINE_SCK);
  }

  // Granted for the list, withdrawn before the start.
  doublure_autorisation_donner(1);
  auto r = contenu();
  id flux = nouveau_flux(r->contenu, ReglagesFlux{}, nullptr);
  doublure_autorisation_donner(0);
  auto debut = lancer(flux, "startCaptureWithCompletionHandler:");
  ASSERT_TRUE(debut->attendre(ATTENTE));
  ASSERT_NE(debut->erreur, nullptr);
  EXPECT_EQ(msg<NSInteger>(debut->erreur, "code"), -3801);
  liberer(flux);
}

TEST_F(Sck, StartTwiceAndStopWhenNotRunningAreStateErrors) {
  auto r = contenu();
  id flux = nouveau_flux(r->contenu, ReglagesFlux{}, nullptr);
  auto arret = lancer(flux, "stopCaptureWithCompletionHandler:");
  ASSERT_TRUE(arret->attendre(ATTENTE));
  ASSERT_NE(arret->erreur, nullptr);
  EXPECT_EQ(msg<NSInteger>(arret->erreur, "code"), -3808);
  auto premier = lancer(flux, "startCaptureWithCompletionHandler:");
  ASSERT_TRUE(premier->attendre(ATTENTE));
  EXPECT_EQ(premier->erreur, nullptr);
  auto second = lancer(flux, "startCaptureWithCompletionHandler:");
  ASSERT_TRUE(second->attendre(ATTENTE));
  ASSERT_NE(second->erreur, nullptr);
  EXPECT_EQ(msg<NSInteger>(second->erreur, "code"), -3807);
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 1);
  liberer(flux);  // a stream that goes stops producing
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 0);
}

// ---- Configuration ----

TEST_F(Sck, ConfigurationKeepsWhatItIsGiven) {
  id neuve = nouveau("SCStreamConfiguration");
  EXPECT_EQ(msg<BOOL>(neuve, "capturesAudio"), 0);
  EXPECT_EQ(msg<NSInteger>(neuve, "sampleRate"), 48000);
  EXPECT_EQ(msg<NSInteger>(neuve, "channelCount"), 2);
  EXPECT_EQ(msg<BOOL>(neuve, "showsCursor"), 1);
  liberer(neuve);

  ReglagesFlux r;
  r.taux = 16000;
  r.intervalle = CMTime{1, 1, 1, 0};
  id c = nouvelle_configuration(r);
  EXPECT_EQ(msg<BOOL>(c, "capturesAudio"), 1);
  EXPECT_EQ(msg<NSInteger>(c, "sampleRate"), 16000);
  EXPECT_EQ(msg<NSInteger>(c, "channelCount"), 1);
  EXPECT_EQ(msg<BOOL>(c, "excludesCurrentProcessAudio"), 1);
  EXPECT_EQ(msg<size_t>(c, "width"), 2u);
  EXPECT_EQ(msg<size_t>(c, "height"), 2u);
  EXPECT_EQ(msg<BOOL>(c, "showsCursor"), 0);
  const CMTime t = msg_struct<CMTime>(c, "minimumFrameInterval");
  EXPECT_EQ(t.value, 1);
  EXPECT_EQ(t.timescale, 1);
  EXPECT_EQ(t.flags, 1u);
  liberer(c);
  // The platform's class names are taken.
  EXPECT_EQ(objc_allocateClassPair(objc_getClass("NSObject"), "SCStream", 0), nullptr);
}

// ---- Packets ----

// Channel c of frame `position`: exact in every sample type.
float valeur(long long position, int c) {
  return static_cast<float>(static_cast<double>(position % 97 - 48) / 128.0 + c / 1024.0);
}

void rampe(void*, float* trames, long n, int canaux, double, long long position) {
  for (long i = 0; i < n; ++i) {
    for (int c = 0; c < canaux; ++c) trames[i * canaux + c] = valeur(position + i, c);
  }
}

struct CasFormat {
  const char* nom;
  double taux;  // 0: the configuration's, 16000
  int canaux;   // 0: the configuration's, 1
  bool entrelace;
  doublure_type_echantillon type;
};

int octets_par_echantillon(doublure_type_echantillon t) {
  return t == DOUBLURE_F64 ? 8 : t == DOUBLURE_I16 ? 2 : 4;
}

void ecrire(std::vector<unsigned char>& o, float v, doublure_type_echantillon t) {
  unsigned char b[8];
  switch (t) {
    case DOUBLURE_F32:
      std::memcpy(b, &v, 4);
      break;
    case DOUBLURE_F64: {
      const double d = v;
      std::memcpy(b, &d, 8);
      break;
    }
    case DOUBLURE_I16: {
      const auto x = static_cast<int16_t>(v * 32768.0);
      std::memcpy(b, &x, 2);
      break;
    }
    case DOUBLURE_I32: {
      const auto x = static_cast<int32_t>(v * 2147483648.0);
      std::memcpy(b, &x, 4);
      break;
    }
  }
  o.insert(o.end(), b, b + octets_par_echantillon(t));
}

// The bytes of the packet whose first frame is `debut`.
std::vector<unsigned char> attendus(const CasFormat& f, long long debut, long trames, int canaux) {
  std::vector<unsigned char> o;
  if (f.entrelace) {
    for (long i = 0; i < trames; ++i) {
      for (int c = 0; c < canaux; ++c) ecrire(o, valeur(debut + i, c), f.type);
    }
  } else {
    for (int c = 0; c < canaux; ++c) {
      for (long i = 0; i < trames; ++i) ecrire(o, valeur(debut + i, c), f.type);
    }
  }
  return o;
}

// A started stream with one output object for audio and screen on a queue of the test's.
class FluxEnMarche {
 public:
  explicit FluxEnMarche(const ReglagesFlux& reglages, bool file_a_soi = true, bool ecran = true,
                        bool sortie_sans_bassin = false)
      : collecteur(std::make_shared<Collecteur>()) {
    collecteur->sans_bassin = sortie_sans_bassin;
    reponse = demander_contenu();
    EXPECT_TRUE(reponse->attendre(ATTENTE));
    sortie = nouvelle_sortie(collecteur);
    flux = nouveau_flux(reponse->contenu, reglages, sortie);
    if (file_a_soi) file = dispatch_queue_create("essai.audio", nullptr);
    id erreur = nullptr;
    EXPECT_TRUE(ajouter_sortie(flux, sortie, 1, file, &erreur));
    if (ecran) {
      EXPECT_TRUE(ajouter_sortie(flux, sortie, 0, file, &erreur));
    }
    auto debut = lancer(flux, "startCaptureWithCompletionHandler:");
    EXPECT_TRUE(debut->attendre(ATTENTE));
    EXPECT_EQ(debut->erreur, nullptr) << texte_erreur(debut->erreur);
    EXPECT_NE(debut->fil, doublure_fil_courant());
  }
  std::shared_ptr<Reponse> arreter() {
    auto fin = lancer(flux, "stopCaptureWithCompletionHandler:");
    EXPECT_TRUE(fin->attendre(ATTENTE));
    if (file) {
      EXPECT_TRUE(vider_file(file));
    }
    return fin;
  }
  ~FluxEnMarche() {
    liberer(flux);
    liberer(sortie);
    if (file) dispatch_release(file);
  }
  FluxEnMarche(const FluxEnMarche&) = delete;
  FluxEnMarche& operator=(const FluxEnMarche&) = delete;

  std::shared_ptr<Collecteur> collecteur;
  std::shared_ptr<Reponse> reponse;
  id sortie = nullptr;
  id flux = nullptr;
  dispatch_queue_t file = nullptr;
};

TEST_F(Sck, StartedStreamDeliversScriptedFormatsExactlyBesideScreenFrames) {
  const std::vector<CasFormat> cas = {
      {"configuration's rate and channels, int16 interleaved", 0, 0, true, DOUBLURE_I16},
      {"48 kHz stereo float32 channel after channel", 48000, 2, false, DOUBLURE_F32},
      {"44.1 kHz mono int16", 44100, 1, false, DOUBLURE_I16},
      {"22.05 kHz three channels float64 interleaved", 22050, 3, true, DOUBLURE_F64},
      {"8 kHz eight channels int32 channel after channel", 8000, 8, false, DOUBLURE_I32},
      {"96 kHz stereo int32 interleaved", 96000, 2, true, DOUBLURE_I32},
  };
  doublure_son_rappel(&rampe, nullptr);
  doublure_sck_duree_paquet(0.01);
  for (const auto& f : cas) {
    SCOPED_TRACE(f.nom);
    doublure_sck_format(f.taux, f.canaux, f.entrelace, f.type);
    const double taux = f.taux > 0 ? f.taux : 16000;
    const int canaux = f.canaux > 0 ? f.canaux : 1;
    const long trames = std::lround(taux * 0.01);
    const int octets = octets_par_echantillon(f.type);
    const bool flottant = f.type == DOUBLURE_F32 || f.type == DOUBLURE_F64;
    {
      FluxEnMarche m(ReglagesFlux{});
      ASSERT_TRUE(m.collecteur->attendre(
          ATTENTE, [](Collecteur& c) { return c.nombre(1) >= 3 && c.nombre(0) >= 1; }));
      m.arreter();
      const auto sons = m.collecteur->de_type(1);
      for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const PaquetRecu& p = sons[j];
        EXPECT_EQ(p.file, "essai.audio");
        EXPECT_NE(p.fil, doublure_fil_courant());
        EXPECT_EQ(p.echantillons, trames);
        ASSERT_TRUE(p.a_description);
        EXPECT_EQ(p.description.mSampleRate, taux);
        EXPECT_EQ(p.description.mFormatID, 0x6C70636Du);  // 'lpcm'
        EXPECT_EQ(p.description.mFormatFlags, (flottant ? 1u : 4u) | 8u | (f.entrelace ? 0u : 32u));
        EXPECT_EQ(p.description.mChannelsPerFrame, static_cast<uint32_t>(canaux));
        EXPECT_EQ(p.description.mBitsPerChannel, static_cast<uint32_t>(8 * octets));
        EXPECT_EQ(p.description.mBytesPerFrame,
                  static_cast<uint32_t>(octets * (f.entrelace ? canaux : 1)));
        EXPECT_EQ(p.description.mFramesPerPacket, 1u);
        EXPECT_EQ(p.octets, attendus(f, static_cast<long long>(j) * trames, trames, canaux));
      }
      for (const PaquetRecu& p : m.collecteur->de_type(0)) {
        EXPECT_FALSE(p.a_description);
        EXPECT_FALSE(p.a_donnees);
        EXPECT_EQ(p.file, "essai.audio");
      }
    }
  }
}

TEST_F(Sck, StoppedStreamStartsAgainFromTheStartOfItsSound) {
  doublure_son_rappel(&rampe, nullptr);
  doublure_sck_duree_paquet(0.01);
  const CasFormat f{"16 kHz mono float32", 16000, 1, true, DOUBLURE_F32};
  doublure_sck_format(f.taux, f.canaux, f.entrelace, f.type);
  FluxEnMarche m(ReglagesFlux{});
  ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& c) { return c.nombre(1) >= 2; }));
  m.arreter();
  const std::size_t avant = m.collecteur->de_type(1).size();
  auto debut = lancer(m.flux, "startCaptureWithCompletionHandler:");
  ASSERT_TRUE(debut->attendre(ATTENTE));
  EXPECT_EQ(debut->erreur, nullptr);
  ASSERT_TRUE(m.collecteur->attendre(
      ATTENTE, [&](Collecteur& c) { return c.nombre(1) >= static_cast<long>(avant) + 2; }));
  m.arreter();
  const auto sons = m.collecteur->de_type(1);
  EXPECT_EQ(sons[avant].octets, attendus(f, 0, 160, 1));
  EXPECT_EQ(sons[avant + 1].octets, attendus(f, 160, 160, 1));
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_DEMARRAGES), 2);
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_ARRETS), 2);
}

TEST_F(Sck, DefaultFormatFollowsTheConfigurationWithAnAudibleTone) {
  ReglagesFlux r;
  r.taux = 16000;
  r.canaux = 2;
  FluxEnMarche m(r);
  ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& c) { return c.nombre(1) >= 1; }));
  m.arreter();
  const PaquetRecu p = m.collecteur->de_type(1).front();
  EXPECT_EQ(p.description.mSampleRate, 16000.0);
  EXPECT_EQ(p.description.mChannelsPerFrame, 2u);
  EXPECT_EQ(p.description.mFormatFlags, 41u);  // float, packed, channels one after another
  EXPECT_EQ(p.description.mBitsPerChannel, 32u);
  EXPECT_EQ(p.echantillons, 320);  // 20 ms
  ASSERT_EQ(p.octets.size(), 320u * 2 * 4);
  std::vector<float> v(320 * 2);
  std::memcpy(v.data(), p.octets.data(), p.octets.size());
  float crete = 0;
  for (float x : v) crete = std::max(crete, std::fabs(x));
  EXPECT_GT(crete, 0.24f);  // 440 Hz at -12 dBFS: peaks of 0.2512
  EXPECT_LE(crete, 0.2512f);
  EXPECT_EQ(v[5], v[320 + 5]);  // the same sound on both channels
}

// A WAV file of 16-bit stereo at 8 kHz: left k/128 (k = frame % 64), right a quarter of it.
std::string ecrire_wav(long trames) {
  const std::string chemin = ::testing::TempDir() + "essai_doublure_son.wav";
  std::vector<unsigned char> o;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    o.push_back(static_cast<unsigned char>(v));
    o.push_back(static_cast<unsigned char>(v >> 8));
  };
  const uint32_t donnees = static_cast<uint32_t>(trames * 4);
  o.insert(o.end(), {'R', 'I', 'F', 'F'});
  u32(36 + donnees);
  o.insert(o.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);      // PCM
  u16(2);      // channels
  u32(8000);   // rate
  u32(32000);  // bytes per second
  u16(4);      // bytes per frame
  u16(16);     // bits
  o.insert(o.end(), {'d', 'a', 't', 'a'});
  u32(donnees);
  for (long k = 0; k < trames; ++k) {
    u16(static_cast<uint16_t>((k % 64) * 256));
    u16(static_cast<uint16_t>((k % 64) * 64));
  }
  FILE* f = std::fopen(chemin.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(o.data(), 1, o.size(), f);
  std::fclose(f);
  return chemin;
}

// Mono at 16 kHz from the file: the mean of both channels, one frame in two between two of
// the file's.
double attendu_wav(long i, long trames, bool boucle) {
  auto trame = [&](long k) { return (k % 64) / 128.0 * 0.625; };
  const double position = i * 0.5;
  if (!boucle && position >= trames) return 0.0;
  const long a = static_cast<long>(position) % trames;
  const long b = a + 1 < trames ? a + 1 : (boucle ? 0 : a);
  const double f = position - std::floor(position);
  return (1 - f) * trame(a) + f * trame(b);
}

struct CasSon {
  const char* nom;
  int genre;  // 0 silence, 1 WAV once, 2 WAV looping
};

TEST_F(Sck, SoundOfOtherApplicationsComesFromTheChosenSource) {
  constexpr long TRAMES_FICHIER = 100;  // 12.5 ms: 200 frames at 16 kHz
  const std::string chemin = ecrire_wav(TRAMES_FICHIER);
  EXPECT_EQ(doublure_son_wav((chemin + ".absent").c_str(), 1), -1);
  const std::vector<CasSon> cas = {{"silence", 0}, {"a file once", 1}, {"a file looping", 2}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    doublure_sck_duree_paquet(0.01);
    doublure_sck_format(16000, 1, 1, DOUBLURE_F32);
    if (c.genre == 0) {
      doublure_son_silence();
    } else {
      ASSERT_EQ(doublure_son_wav(chemin.c_str(), c.genre == 2), 0);
    }
    FluxEnMarche m(ReglagesFlux{});
    ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& k) { return k.nombre(1) >= 3; }));
    m.arreter();
    std::vector<float> son;
    for (const PaquetRecu& p : m.collecteur->de_type(1)) {
      const std::size_t n = son.size();
      son.resize(n + p.octets.size() / 4);
      std::memcpy(son.data() + n, p.octets.data(), p.octets.size());
    }
    ASSERT_GE(son.size(), 480u);
    for (long i = 0; i < 480; ++i) {
      const double attendu = c.genre == 0 ? 0.0 : attendu_wav(i, TRAMES_FICHIER, c.genre == 2);
      ASSERT_NEAR(son[i], attendu, 1e-6) << i;
    }
  }
  std::remove(chemin.c_str());
}

TEST_F(Sck, WithoutAQueueDeliveryRunsOnAQueueOfTheStreamsOwn) {
  FluxEnMarche m(ReglagesFlux{}, false);
  ASSERT_TRUE(m.collecteur->attendre(
      ATTENTE, [](Collecteur& c) { return c.nombre(1) >= 2 && c.nombre(0) >= 1; }));
  m.arreter();
  const auto paquets = m.collecteur->de_type(1);
  EXPECT_NE(paquets[0].fil, doublure_fil_courant());
  EXPECT_FALSE(paquets[0].file.empty());
  EXPECT_EQ(paquets[1].fil, paquets[0].fil);  // one serial queue
}

// The stream calls its output with no pool of its own: on a queue of the client's, the
// packet's reads autorelease into the output's pool, or are counted as faults without one. On
// the stream's own queue each delivery has a pool.
TEST_F(Sck, OutputWithoutPoolOnAQueueOfItsOwnIsCountedAtEachRead) {
  struct Cas {
    const char* nom;
    bool file_a_soi;
    bool sans_bassin;
    bool fautes;  // one per callback, or none
  };
  const Cas cas[] = {
      {"queue of its own, pool of its own", true, false, false},
      {"queue of its own, no pool", true, true, true},
      {"the stream's queue, no pool", false, true, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const long avant = doublure_vivants(DOUBLURE_SANS_BASSIN);
    long rappels = 0;
    {
      FluxEnMarche m(ReglagesFlux{}, c.file_a_soi, true, c.sans_bassin);
      ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& k) { return k.nombre(1) >= 3; }));
      m.arreter();
      doublure_sck_reinitialiser();  // every delivery of the stream is on its queue
      if (m.file) {
        ASSERT_TRUE(vider_file(m.file));
      }
      std::lock_guard<std::mutex> g(m.collecteur->m);
      rappels = static_cast<long>(m.collecteur->paquets.size());
    }
    ASSERT_EQ(doublure_files_attendre_fin(ATTENTE), 1);
    const long fautes = doublure_vivants(DOUBLURE_SANS_BASSIN) - avant;
    EXPECT_EQ(fautes, c.fautes ? rappels : 0);
    avant_ += fautes;  // counted for good: the check of the fixture takes them as made here
  }
}

TEST_F(Sck, OutputsAndDelegateAreNotRetained) {
  auto r = contenu();
  auto perdu = std::make_shared<Collecteur>();
  auto garde = std::make_shared<Collecteur>();
  id ephemere = nouvelle_sortie(perdu);
  id durable = nouvelle_sortie(garde);
  const long objets = doublure_vivants("EssaiSortieFlux");
  id flux = nouveau_flux(r->contenu, ReglagesFlux{}, ephemere);
  dispatch_queue_t file = dispatch_queue_create("essai.audio", nullptr);
  EXPECT_TRUE(ajouter_sortie(flux, ephemere, 1, file, nullptr));
  EXPECT_TRUE(ajouter_sortie(flux, durable, 1, file, nullptr));
  EXPECT_TRUE(ajouter_sortie(flux, durable, 0, file, nullptr));  // without it no audio comes
  liberer(ephemere);  // neither as output nor as delegate does the stream keep it
  EXPECT_EQ(doublure_vivants("EssaiSortieFlux"), objets - 1);
  auto debut = lancer(flux, "startCaptureWithCompletionHandler:");
  ASSERT_TRUE(debut->attendre(ATTENTE));
  ASSERT_TRUE(garde->attendre(ATTENTE, [](Collecteur& c) { return c.nombre(1) >= 2; }));
  // A stop by the system finds no delegate any more.
  EXPECT_EQ(doublure_sck_arreter_flux(DOMAINE_SCK, -3817, nullptr), 1);
  EXPECT_TRUE(vider_file(file));
  doublure_sck_reinitialiser();
  EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_NOTIFICATIONS), 0);
  EXPECT_TRUE(perdu->paquets.empty());
  liberer(flux);
  liberer(durable);
  dispatch_release(file);
}

struct CasTardifPaquet {
  const char* nom;
  double tardif;
  long paquets;
};

TEST_F(Sck, StopLetsAScriptedLatePacketThrough) {
  const std::vector<CasTardifPaquet> cas = {{"none scripted", -1, 0}, {"one late packet", 0, 1}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    doublure_sck_duree_paquet(5.0);  // no packet of its own before the stop
    doublure_sck_paquet_tardif(c.tardif);
    FluxEnMarche m(ReglagesFlux{});
    auto fin = m.arreter();
    EXPECT_EQ(fin->erreur, nullptr);
    EXPECT_NE(fin->fil, doublure_fil_courant());
    // Once the stand-in's threads have ended, what the stop let through is on the queue.
    doublure_sck_reinitialiser();
    ASSERT_TRUE(vider_file(m.file));
    EXPECT_EQ(m.collecteur->de_type(1).size(), static_cast<std::size_t>(c.paquets));
  }
}

struct CasArret {
  const char* nom;
  const char* domaine;
  long code;
  const char* texte;
  const char* attendu;
};

TEST_F(Sck, SystemStopNotifiesTheDelegateOnAThreadOfItsOwn) {
  const std::vector<CasArret> cas = {
      {"stopped by the user", DOMAINE_SCK, -3817, "Arrêt demandé",
       "com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817 : Arrêt demandé"},
      {"any error", "EssaiDomaine", 12, nullptr,
       "EssaiDomaine 12 : The operation couldn\u2019t be completed. (EssaiDomaine error 12.)"},
      {"no error", nullptr, 0, nullptr, "(nil)"},
  };
  EXPECT_EQ(doublure_sck_arreter_flux(DOMAINE_SCK, -3817, nullptr), 0);  // nothing live
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    FluxEnMarche m(ReglagesFlux{});
    EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 1);
    EXPECT_EQ(doublure_sck_arreter_flux(c.domaine, c.code, c.texte), 1);
    EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 0);
    ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& k) { return !k.arrets.empty(); }));
    const ArretRecu a = m.collecteur->arrets[0];
    EXPECT_EQ(a.avec_erreur, c.domaine != nullptr);
    EXPECT_EQ(a.texte, c.attendu);
    EXPECT_NE(a.fil, doublure_fil_courant());
    EXPECT_EQ(a.fil, doublure_sck_fil_notification());
    // The error went with the notification; the stream no longer runs.
    auto fin = m.arreter();
    ASSERT_NE(fin->erreur, nullptr);
    EXPECT_EQ(msg<NSInteger>(fin->erreur, "code"), -3808);
  }
}

// ---- As strict as the platform ----

// Audio reaches the outputs only while the stream has a screen output as well; without one
// every packet is dropped, with the platform's complaint.
TEST_F(Sck, WithoutAScreenOutputNoAudioArrives) {
  doublure_sck_duree_paquet(0.005);
  ::testing::internal::CaptureStderr();
  {
    FluxEnMarche m(ReglagesFlux{}, true, false);
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(ATTENTE);
    while (doublure_sck_compte(DOUBLURE_SCK_PAQUETS_PERDUS) < 5 &&
           std::chrono::steady_clock::now() < fin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.arreter();
    EXPECT_GE(doublure_sck_compte(DOUBLURE_SCK_PAQUETS_PERDUS), 5);
    EXPECT_EQ(m.collecteur->nombre(1), 0);
    EXPECT_EQ(doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO), 0);
  }
  const std::string erreurs = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(erreurs.find("stream output NOT found. Dropping frame"), std::string::npos) << erreurs;
}

struct CasLivraison {
  const char* nom;
  NSInteger taux, canaux;  // configured
  double taux_livre;       // delivered
  uint32_t canaux_livres;
};

// Only 8, 16, 24 and 48 kHz, and 1 or 2 channels, are delivered as configured.
TEST_F(Sck, UnsupportedRatesComeAt48kHzAndChannelCountsAsStereo) {
  const std::vector<CasLivraison> cas = {
      {"8 kHz mono as is", 8000, 1, 8000, 1},
      {"24 kHz stereo as is", 24000, 2, 24000, 2},
      {"48 kHz mono as is", 48000, 1, 48000, 1},
      {"44.1 kHz gives 48 kHz", 44100, 1, 48000, 1},
      {"22.05 kHz gives 48 kHz", 22050, 2, 48000, 2},
      {"32 kHz gives 48 kHz", 32000, 1, 48000, 1},
      {"three channels give two", 16000, 3, 16000, 2},
      {"eight channels give two", 16000, 8, 16000, 2},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ReglagesFlux r;
    r.taux = c.taux;
    r.canaux = c.canaux;
    FluxEnMarche m(r);
    ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& k) { return k.nombre(1) >= 1; }));
    m.arreter();
    const PaquetRecu p = m.collecteur->de_type(1).front();
    EXPECT_EQ(p.description.mSampleRate, c.taux_livre);
    EXPECT_EQ(p.description.mChannelsPerFrame, c.canaux_livres);
  }
}

// Getters of atomic properties hand out autoreleased objects: the list outlives its content
// until the pool is popped, as on the platform (a borrowed one would go with the content).
TEST_F(Sck, DisplaysOutliveTheirContentUntilThePoolIsPopped) {
  auto r = contenu();
  ASSERT_EQ(doublure_sck_attendre_fils(ATTENTE), 1);  // the handler's own reference is gone
  {
    Bassin bassin;
    id ecrans = msg<id>(r->contenu, "displays");
    r.reset();
    EXPECT_EQ(doublure_vivants("SCShareableContent"), 0);
    ASSERT_EQ(msg<NSUInteger>(ecrans, "count"), 1u);  // ASan: no use after free
    EXPECT_EQ(doublure_vivants("SCDisplay"), 1);
  }
  EXPECT_EQ(doublure_vivants("SCDisplay"), 0);
}

struct CasTauxDeclare {
  const char* nom;
  double taux;          // declared
  double duree_paquet;  // in seconds
  double taux_livre;    // 0: refused, the declaration before it stays
  long trames;          // in each packet delivered
};

// A declared rate that no stream delivers is refused, with a line, and the declaration before it
// stays; any other is delivered, in packets of at most 2^20 frames, each made once its time has
// come.
TEST_F(Sck, DeclaredRatesAreBoundedAndSoArePackets) {
  constexpr double INFINI = std::numeric_limits<double>::infinity();
  constexpr double AVANT = 22050;  // the declaration that a refusal leaves in place
  const std::vector<CasTauxDeclare> cas = {
      {"zero keeps the configuration's", 0.0, 0.01, 16000, 160},
      {"a negative rate keeps the configuration's", -5.0, 0.01, 16000, 160},
      {"not a number", std::nan(""), 0.01, 0, 0},
      {"infinite", INFINI, 0.01, 0, 0},
      {"minus infinite", -INFINI, 0.01, 0, 0},
      {"below one hertz", 0.5, 0.01, 0, 0},
      {"a terahertz", 1e12, 0.01, 0, 0},
      {"1e300 Hz", 1e300, 0.01, 0, 0},
      {"just above ten megahertz", std::nextafter(1e7, INFINI), 0.01, 0, 0},
      {"one hertz", 1.0, 1.0, 1.0, 1},
      {"44.1 kHz", 44100, 0.01, 44100, 441},
      {"ten megahertz", 1e7, 0.01, 1e7, 100000},
      {"ten megahertz in packets of half a second", 1e7, 0.5, 1e7, 1L << 20},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_EQ(doublure_sck_format(AVANT, 1, 0, DOUBLURE_F32), 0);
    doublure_sck_duree_paquet(c.duree_paquet);
    ::testing::internal::CaptureStderr();
    const int retour = doublure_sck_format(c.taux, 1, 0, DOUBLURE_F32);
    const std::string ligne = ::testing::internal::GetCapturedStderr();
    const bool refuse = c.taux_livre == 0;
    EXPECT_EQ(retour, refuse ? -1 : 0);
    if (refuse) {
      EXPECT_NE(ligne.find("taux de son refusé"), std::string::npos) << ligne;
    } else {
      EXPECT_EQ(ligne, "");
    }
    FluxEnMarche m(ReglagesFlux{});
    ASSERT_TRUE(m.collecteur->attendre(ATTENTE, [](Collecteur& k) { return k.nombre(1) >= 1; }));
    m.arreter();
    const PaquetRecu p = m.collecteur->de_type(1).front();
    EXPECT_EQ(p.description.mSampleRate, refuse ? AVANT : c.taux_livre);
    EXPECT_EQ(p.echantillons, refuse ? std::lround(AVANT * c.duree_paquet) : c.trames);
  }
}

}  // namespace
