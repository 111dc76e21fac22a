// Start attempts and stops of the capture stream: every failure with the state it leaves, the
// permission request, late answers, and a start left unanswered.

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/flux.hpp"
#include "capture_mac/macos/sortie.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::id;

class Stream : public AvecDoublure {
 protected:
  // A recorder with something in every field that a start resets, so that the test sees
  // whether the attempt reached the commit.
  std::unique_ptr<Enregistreur> enregistreur_garni() {
    auto e = std::make_unique<Enregistreur>(16000.0);
    Noyau& n = e->noyau();
    n.tampon.ajouter(Bloc(std::vector<float>(100, 0.25f)));
    n.format.ecrire(FormatSon{48000.0, 2, 32, true, false});
    n.reechantillonneur.ecrire(std::make_shared<Reechantillonneur>(48000.0, 16000.0));
    return e;
  }
};

enum class Laisse { rien, objets_gardes_lien_efface, demarrage_sans_reponse };

struct Echec {
  const char* cas;
  std::function<void()> preparer;
  const char* genre;
  const char* message;
  Laisse laisse;
};

class StartFailure : public Stream, public ::testing::WithParamInterface<Echec> {};

TEST_P(StartFailure, FailsWithItsErrorAndLeavesItsState) {
  const Echec& e = GetParam();
  auto enregistreur = enregistreur_garni();
  Noyau& n = enregistreur->noyau();
  e.preparer();
  try {
    macos::_demarrer(n);
    ADD_FAILURE() << "le démarrage aurait dû échouer";
  } catch (const Erreur& erreur) {
    EXPECT_STREQ(erreur.genre(), e.genre);
    EXPECT_STREQ(erreur.what(), e.message);
  }
  EXPECT_FALSE(n.vivant.load());
  switch (e.laisse) {
    case Laisse::rien:
      EXPECT_FALSE(macos::flux_de(n));
      EXPECT_FALSE(macos::sortie_de(n));
      EXPECT_FALSE(macos::file_de(n));
      EXPECT_EQ(n.tampon.taille(), 100u);
      EXPECT_TRUE(n.format.lire().has_value());
      EXPECT_TRUE(n.reechantillonneur.lire());
      break;
    case Laisse::objets_gardes_lien_efface:
      EXPECT_FALSE(macos::flux_de(n));
      ASSERT_TRUE(macos::sortie_de(n));
      EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())), nullptr);
      EXPECT_TRUE(macos::file_de(n));
      EXPECT_EQ(n.tampon.taille(), 0u);
      EXPECT_FALSE(n.format.lire().has_value());
      EXPECT_FALSE(n.reechantillonneur.lire());
      break;
    case Laisse::demarrage_sans_reponse:
      EXPECT_TRUE(macos::flux_de(n));
      ASSERT_TRUE(macos::sortie_de(n));
      EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())),
                enregistreur->partage());
      EXPECT_TRUE(macos::file_de(n));
      EXPECT_EQ(n.tampon.taille(), 0u);
      break;
  }
  enregistreur.reset();
  EXPECT_EQ(vivants_en_plus(), 0);
}

void erreur(doublure_sck_appel appel, long code, const char* texte) {
  D().doublure_sck_erreur(appel, "SCStreamErrorDomain", code, texte);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailure,
    ::testing::Values(
        Echec{"no_permission", [] { D().doublure_autorisation_donner(0); }, "AutorisationRefusee",
              "", Laisse::rien},
        Echec{"content_without_answer",
              [] {
                D().doublure_sck_delai(DOUBLURE_SCK_CONTENU, DOUBLURE_JAMAIS);
                macos::delais.contenu.store(0.05);
              },
              "DelaiDepasse", "macOS ne donne pas la liste des écrans", Laisse::rien},
        Echec{"content_refused", [] { erreur(DOUBLURE_SCK_CONTENU, REFUS, "refusé"); },
              "AutorisationRefusee", "", Laisse::rien},
        Echec{"content_error", [] { erreur(DOUBLURE_SCK_CONTENU, -3802, "échec"); },
              "ErreurExecution", "liste des écrans : SCStreamErrorDomain -3802 : échec",
              Laisse::rien},
        Echec{"no_display", [] { D().doublure_sck_contenu(DOUBLURE_CONTENU_ECRANS, 0); },
              "ErreurExecution", "aucun écran à suivre", Laisse::rien},
        Echec{"no_list", [] { D().doublure_sck_contenu(DOUBLURE_CONTENU_SANS_LISTE, 0); },
              "ErreurExecution", "aucun écran à suivre", Laisse::rien},
        Echec{"neither_content_nor_error",
              [] { D().doublure_sck_contenu(DOUBLURE_CONTENU_AUCUN, 0); }, "ErreurExecution",
              "aucun écran à suivre", Laisse::rien},
        Echec{"audio_output_refused", [] { erreur(DOUBLURE_SCK_SORTIE_AUDIO, -3812, "non"); },
              "ErreurExecution", "sortie 1 refusée : SCStreamErrorDomain -3812 : non",
              Laisse::rien},
        Echec{"screen_output_refused", [] { erreur(DOUBLURE_SCK_SORTIE_ECRAN, -3812, "non"); },
              "ErreurExecution", "sortie 0 refusée : SCStreamErrorDomain -3812 : non",
              Laisse::rien},
        Echec{"start_without_answer",
              [] {
                D().doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, DOUBLURE_JAMAIS);
                macos::delais.demarrage.store(0.05);
              },
              "DelaiDepasse", "macOS ne répond pas", Laisse::demarrage_sans_reponse},
        Echec{"start_refused", [] { erreur(DOUBLURE_SCK_DEMARRAGE, REFUS, "refusé"); },
              "AutorisationRefusee", "", Laisse::objets_gardes_lien_efface},
        Echec{"start_error", [] { erreur(DOUBLURE_SCK_DEMARRAGE, -3805, "échec"); },
              "ErreurExecution", "démarrage : SCStreamErrorDomain -3805 : échec",
              Laisse::objets_gardes_lien_efface}),
    [](const auto& info) { return std::string(info.param.cas); });

TEST_F(Stream, AMissingFrameworkFailsWithoutTouchingTheRunningStream) {
  Enregistreur e;
  Noyau& n = e.noyau();
  macos::_demarrer(n);
  ASSERT_TRUE(n.vivant.load());
  const void* flux = macos::flux_de(n).get();
  macos::essais::cacher_symbole("CGPreflightScreenCaptureAccess");
  try {
    macos::_demarrer(n);
    ADD_FAILURE() << "le démarrage aurait dû échouer";
  } catch (const ErreurExecution& erreur) {
    EXPECT_STREQ(erreur.genre(), "ErreurExecution");
    EXPECT_THAT(erreur.what(), ::testing::HasSubstr("CGPreflightScreenCaptureAccess"));
  }
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(macos::flux_de(n).get(), flux);
  EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())), e.partage());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_ARRETS), 0);
  EXPECT_EQ(D().doublure_autorisation_verifications(), 1);
}

TEST_F(Stream, ARefusedAudioOutputDoesNotTryTheScreenOutput) {
  erreur(DOUBLURE_SCK_SORTIE_AUDIO, -3812, "non");
  Enregistreur e;
  EXPECT_THROW(macos::_demarrer(e.noyau()), ErreurExecution);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_AJOUTS_AUDIO), 1);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_AJOUTS_ECRAN), 0);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_DEMARRAGES), 0);
}

TEST_F(Stream, PermissionRequestOncePerProcessPostedToTheMainQueue) {
  D().doublure_autorisation_donner(0);
  Enregistreur premier;
  Enregistreur second;
  EXPECT_THROW(macos::_demarrer(premier.noyau()), AutorisationRefusee);
  EXPECT_TRUE(_etat.demande_faite.load());
  EXPECT_EQ(D().doublure_file_principale_en_attente(), 1);
  EXPECT_EQ(D().doublure_autorisation_demandes(), 0) << "rien ne doit attendre la demande";

  EXPECT_THROW(macos::_demarrer(second.noyau()), AutorisationRefusee);
  EXPECT_THROW(macos::_demarrer(premier.noyau()), AutorisationRefusee);
  EXPECT_EQ(D().doublure_file_principale_en_attente(), 1);
  EXPECT_EQ(D().doublure_autorisation_verifications(), 3);

  // The main thread's event loop: here, this thread draining the main queue.
  EXPECT_EQ(D().doublure_file_principale_vider(), 1);
  EXPECT_EQ(D().doublure_autorisation_demandes(), 1);
  EXPECT_EQ(D().doublure_autorisation_dernier_fil(), D().doublure_fil_courant());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_REQUETES_CONTENU), 0);
}

TEST_F(Stream, WithoutAMainQueueTheRequestIsMadeAtOnce) {
  macos::essais::cacher_symbole("_dispatch_main_q");
  D().doublure_autorisation_donner(0);
  Enregistreur e;
  long fil = 0;
  std::thread([&] {
    EXPECT_THROW(macos::_demarrer(e.noyau()), AutorisationRefusee);
    fil = D().doublure_fil_courant();
  }).join();
  EXPECT_EQ(D().doublure_autorisation_demandes(), 1);
  EXPECT_EQ(D().doublure_autorisation_dernier_fil(), fil);
  EXPECT_EQ(D().doublure_file_principale_en_attente(), 0);
  EXPECT_THROW(macos::_demarrer(e.noyau()), AutorisationRefusee);
  EXPECT_EQ(D().doublure_autorisation_demandes(), 1);
}

TEST_F(Stream, ALateDisplayListChangesNothing) {
  D().doublure_sck_delai(DOUBLURE_SCK_CONTENU, DOUBLURE_RETENU);
  macos::delais.contenu.store(0.05);
  auto e = std::make_unique<Enregistreur>();
  Noyau& n = e->noyau();
  {
    ErreurStandard erreurs;
    n._essayer();
    EXPECT_EQ(erreurs.texte(),
              "Capture du son du Mac impossible pour le moment : DelaiDepasse(\"macOS ne donne "
              "pas la liste des écrans\")\n");
    const std::optional<double> depuis = _etat.echecs_depuis.lire();
    EXPECT_EQ(D().doublure_sck_relacher(), 1);
    EXPECT_TRUE(attendre_que([] { return D().doublure_sck_compte(DOUBLURE_SCK_REPONSES) == 1; }));
    D().doublure_sck_reinitialiser();  // the handler's thread has ended
    EXPECT_EQ(erreurs.texte().find('\n'), erreurs.texte().size() - 1) << "une seule ligne";
    EXPECT_EQ(_etat.echecs_depuis.lire(), depuis);
  }
  EXPECT_FALSE(n.vivant.load());
  EXPECT_FALSE(macos::flux_de(n));
  EXPECT_FALSE(macos::sortie_de(n));
  EXPECT_EQ(alerte(), std::nullopt);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 0);
  e.reset();
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST_F(Stream, AStartWithoutAnswerIsStoppedByTheNextAttempt) {
  D().doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, DOUBLURE_JAMAIS);
  macos::delais.demarrage.store(0.05);
  Enregistreur e;
  Noyau& n = e.noyau();
  EXPECT_THROW(macos::_demarrer(n), DelaiDepasse);
  ASSERT_TRUE(macos::flux_de(n));
  const std::shared_ptr<void> sortie_precedente = macos::sortie_de(n);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_ARRETS), 0);

  D().doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, 0.0);
  macos::_demarrer(n);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_ARRETS), 1) << "le flux sans réponse est arrêté";
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 2);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_NE(macos::sortie_de(n), sortie_precedente);
  EXPECT_EQ(macos::noyau_lie(static_cast<id>(sortie_precedente.get())), nullptr);
}

TEST_F(Stream, ASuccessfulStartMakesCaptureLive) {
  Enregistreur e;
  Noyau& n = e.noyau();
  macos::_demarrer(n);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_TRUE(macos::flux_de(n));
  EXPECT_TRUE(macos::file_de(n));
  ASSERT_TRUE(macos::sortie_de(n));
  EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())), e.partage());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS), 1);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_AJOUTS_AUDIO), 1);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_AJOUTS_ECRAN), 1);
  EXPECT_TRUE(attendre_que([&] { return n.paquets() >= 2; }));
}

// The stand-in delivers at the configured rate (8, 16, 24 and 48 kHz kept as they are), so the
// first packet's format tells the rate that the stream was configured with.
class StreamRate : public Stream, public ::testing::WithParamInterface<double> {};

TEST_P(StreamRate, TheStreamIsConfiguredAtTheRecordersRate) {
  Enregistreur e(GetParam());
  Noyau& n = e.noyau();
  macos::_demarrer(n);
  ASSERT_TRUE(attendre_que([&] { return n.paquets() >= 1; }));
  const std::optional<FormatSon> format = n.format.lire();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->taux, GetParam());
  EXPECT_EQ(format->canaux, 1);
  const std::shared_ptr<Reechantillonneur> r = n.reechantillonneur.lire();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pas(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamRate, ::testing::Values(8000.0, 24000.0, 48000.0),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

// A CoreMedia binding that notes the label of the queue on which packets are read, then reads
// them as the loaded one does.
struct TemoinDeFile {
  using Etiquette = const char* (*)(void*);
  static inline Etiquette etiquette_de = nullptr;
  static inline CMItemCount (*nombre_reel)(CMSampleBufferRef) = nullptr;
  static inline std::atomic<const char*> vue{nullptr};
  static CMItemCount nombre(CMSampleBufferRef paquet) {
    vue.store(etiquette_de(nullptr));
    return nombre_reel(paquet);
  }
};

TEST_F(Stream, PacketsArriveOnTheQueueTheRecorderHolds) {
  TemoinDeFile::etiquette_de =
      reinterpret_cast<TemoinDeFile::Etiquette>(D().symbole("dispatch_queue_get_label"));
  ASSERT_NE(TemoinDeFile::etiquette_de, nullptr);
  // Outlives every delivery: the output object reads its table anew for each packet.
  static macos::ModulesCoreMedia temoin;
  temoin = macos::charger().coremedia;
  TemoinDeFile::nombre_reel = temoin.CMSampleBufferGetNumSamples;
  temoin.CMSampleBufferGetNumSamples = &TemoinDeFile::nombre;
  TemoinDeFile::vue.store(nullptr);

  Enregistreur e;
  Noyau& n = e.noyau();
  macos::_demarrer(n);
  ASSERT_TRUE(macos::file_de(n));
  ASSERT_TRUE(macos::sortie_de(n));
  macos::lire_avec(static_cast<id>(macos::sortie_de(n).get()), &temoin);
  ASSERT_TRUE(attendre_que([] { return TemoinDeFile::vue.load() != nullptr; }));
  // The very queue the recorder holds: each queue has a label of its own.
  EXPECT_EQ(TemoinDeFile::vue.load(), TemoinDeFile::etiquette_de(macos::file_de(n).get()));
  EXPECT_STREQ(TemoinDeFile::vue.load(), "com.quorvel.copilote.audio");
  macos::_arreter(n);
}

TEST(DefaultLimits, TenSecondsForTheListAndTheStartThreeForTheStop) {
  const macos::Delais d;
  EXPECT_EQ(d.contenu.load(), 10.0);
  EXPECT_EQ(d.demarrage.load(), 10.0);
  EXPECT_EQ(d.arret.load(), 3.0);
}

// One wait's answer comes late, within its own limit but after the others' limits: only a wait
// that takes its own limit sees it.
TEST_F(Stream, EachWaitFollowsItsOwnLimit) {
  struct Cas {
    const char* nom;
    doublure_sck_appel appel;
    std::atomic<double> macos::Delais::*limite;
  };
  const double echelle = quorvel_test::echelle_attentes();
  const double retard = 0.6 * echelle;
  for (const Cas& c : {Cas{"contenu", DOUBLURE_SCK_CONTENU, &macos::Delais::contenu},
                       Cas{"demarrage", DOUBLURE_SCK_DEMARRAGE, &macos::Delais::demarrage},
                       Cas{"arret", DOUBLURE_SCK_ARRET, &macos::Delais::arret}}) {
    SCOPED_TRACE(c.nom);
    D().doublure_sck_reinitialiser();
    D().doublure_sck_delai(c.appel, retard);
    // The other answers come at once: half the delay is plenty for them.
    macos::delais.contenu.store(retard / 2);
    macos::delais.demarrage.store(retard / 2);
    macos::delais.arret.store(retard / 2);
    (macos::delais.*c.limite).store(10.0 * echelle);

    Enregistreur e;
    Noyau& n = e.noyau();
    EXPECT_NO_THROW(macos::_demarrer(n));
    EXPECT_TRUE(n.vivant.load());
    const long reponses = D().doublure_sck_compte(DOUBLURE_SCK_REPONSES);
    // A stop that gives up early returns before its answer is counted.
    macos::_arreter(n);
    EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_REPONSES), reponses + 1);
  }
}

TEST_F(Stream, WithoutADeliveryQueueCaptureRunsOnScreenCaptureKitsOwn) {
  D().doublure_dispatch_refuser_files(1);
  Enregistreur e;
  Noyau& n = e.noyau();
  macos::_demarrer(n);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_FALSE(macos::file_de(n));
  EXPECT_TRUE(attendre_que([&] { return n.paquets() >= 2; }));
}

TEST_F(Stream, StoppingWithoutAStreamReturnsAtOnce) {
  Enregistreur e;
  Noyau& n = e.noyau();
  n.vivant.store(true);
  macos::_arreter(n);
  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_ARRETS), 0);
}

struct ArretDifficile {
  const char* cas;
  std::function<void()> preparer;
};

class FailingStop : public Stream, public ::testing::WithParamInterface<ArretDifficile> {};

TEST_P(FailingStop, ReturnsWithoutWritingOrThrowing) {
  auto e = std::make_unique<Enregistreur>();
  Noyau& n = e->noyau();
  macos::_demarrer(n);
  ASSERT_TRUE(n.vivant.load());
  GetParam().preparer();
  macos::delais.arret.store(0.05);
  const std::optional<std::string_view> alerte_avant = alerte();
  {
    ErreurStandard erreurs;
    macos::_arreter(n);
    EXPECT_EQ(erreurs.texte(), "");
  }
  EXPECT_FALSE(n.vivant.load());
  EXPECT_FALSE(macos::flux_de(n));
  EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())), nullptr);
  EXPECT_EQ(alerte(), alerte_avant);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_ARRETS), 1);
  e.reset();
  EXPECT_EQ(vivants_en_plus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingStop,
    ::testing::Values(ArretDifficile{"error", [] { erreur(DOUBLURE_SCK_ARRET, -3808, "non"); }},
                      ArretDifficile{
                          "without_answer",
                          [] { D().doublure_sck_delai(DOUBLURE_SCK_ARRET, DOUBLURE_JAMAIS); }}),
    [](const auto& info) { return std::string(info.param.cas); });

}  // namespace
}  // namespace capture_mac::test
