// A live stream whose every packet fails yields only silence: through the stand-in, the user is
// told once that has lasted more than a minute, and the alert goes when packets are handled
// again. One stack trace is written in all.

#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

constexpr const char* COPIE = "CMBlockBufferCopyDataBytes";

std::size_t compter(const std::string& texte, const std::string& motif) {
  std::size_t n = 0;
  for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

class FailingPackets : public AvecDoublure {
 protected:
  void TearDown() override {
    ::doublure_coremedia_echouer(COPIE, 0, 0);
    D().doublure_autorisation_donner(1);
    AvecDoublure::TearDown();
  }

  // Every packet's bytes from now on cannot be copied out of CoreMedia.
  static void copies_refusees() {
    ASSERT_EQ(::doublure_coremedia_echouer(COPIE, 1000000, -12700), 0);
  }
  static void copies_permises() { ASSERT_EQ(::doublure_coremedia_echouer(COPIE, 0, 0), 0); }

  // Returns once `nombre` audio packets handed over after the call have gone through reception:
  // the delivery queue hands them one at a time, so a packet has returned once the next one
  // is counted.
  static void attendre_paquets(long nombre) {
    const long avant = D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO);
    ASSERT_TRUE(attendre_que([&] {
      return D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO) > avant + nombre;
    })) << "the stream delivers no packets";
  }

  // Enters the recorder's scope once its packets have been failing since 1000 s.
  static Enregistreur::Portee entrer_en_echec(Enregistreur& e) {
    Enregistreur::Portee portee = e.entrer();
    EXPECT_TRUE(e.noyau().vivant.load());
    attendre_paquets(2);
    EXPECT_EQ(e.noyau().paquets_en_echec_depuis.load(), 1000.0);
    return portee;
  }

  // Stops the stream as the system would, then starts again at the retry time.
  static void redemarrer(Enregistreur& e) {
    Noyau& n = e.noyau();
    ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", -3821, "coupure"), 1);
    const double reprise = HorlogeManuelle::lire() + REESSAI_APRES_ARRET;
    ASSERT_TRUE(attendre_que([&] { return n.prochain_essai.load() == reprise; }));
    HorlogeManuelle::regler(reprise);
    e.record(0);
    ASSERT_TRUE(n.vivant.load());
  }
};

struct Panne {
  const char* nom;
  double taux;       // the recorder's
  double taux_flux;  // the rate that the stand-in declares, beyond a Mac's; 0: the stream's own
  bool copies_refusees;
  const char* erreur;  // the failure that the single stack trace shows
};

void PrintTo(const Panne& p, std::ostream* os) {
  *os << p.nom;
}

class EveryPacketFails : public FailingPackets, public ::testing::WithParamInterface<Panne> {};

TEST_P(EveryPacketFails, TheFailureAlertComesAfterMoreThanAMinuteWithOneTrace) {
  const Panne& p = GetParam();
  ErreurStandard erreurs;
  if (p.copies_refusees) copies_refusees();
  if (p.taux_flux > 0.0) {
    ASSERT_EQ(D().doublure_sck_format(p.taux_flux, 0, 0, DOUBLURE_F32), 0);
  }
  {
    Enregistreur e(p.taux);
    Noyau& n = e.noyau();
    auto portee = entrer_en_echec(e);
    EXPECT_EQ(n.paquets(), 0u);

    HorlogeManuelle::regler(1060.0);
    attendre_paquets(2);
    EXPECT_EQ(alerte(), std::nullopt) << "exactly a minute of failed packets is not yet lasting";
    EXPECT_TRUE(n.vivant.load()) << "a failed packet stops nothing";

    HorlogeManuelle::regler(1060.5);
    EXPECT_TRUE(attendre_que([] { return alerte() == MESSAGE_PANNE; }));
    attendre_paquets(2);
    EXPECT_EQ(alerte(), MESSAGE_PANNE);
    EXPECT_EQ(n.paquets_en_echec_depuis.load(), 1000.0);
  }
  const std::string texte = erreurs.texte();
  EXPECT_EQ(compter(texte, "Trace"), 1u) << texte;
  EXPECT_THAT(texte, ::testing::HasSubstr(p.erreur));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EveryPacketFails,
    ::testing::Values(Panne{"copy_refused_by_coremedia", 16000.0, 0.0, true,
                            "ErreurExecution(\"CMBlockBufferCopyDataBytes : -12700\")"},
                      // 96 kHz to 24 Hz is a step beyond what the resampler takes.
                      Panne{"stream_at_96_khz_to_24_hz", 24.0, 96000.0, false, "ValeurInvalide("}),
    [](const auto& info) { return std::string(info.param.nom); });

// A restart neither ends the run of failed packets nor hides it for long; a handled packet
// ends both the run and its alert.
TEST_F(FailingPackets, ARestartDoesNotEndTheRunAReadPacketDoes) {
  ErreurStandard erreurs;
  copies_refusees();
  {
    Enregistreur e;
    Noyau& n = e.noyau();
    auto portee = entrer_en_echec(e);

    HorlogeManuelle::regler(1030.0);
    redemarrer(e);  // at 1035
    attendre_paquets(2);
    EXPECT_EQ(n.paquets_en_echec_depuis.load(), 1000.0) << "the start ended the run";
    EXPECT_EQ(alerte(), std::nullopt);

    HorlogeManuelle::regler(1061.0);
    ASSERT_TRUE(attendre_que([] { return alerte() == MESSAGE_PANNE; }));

    // The start clears the alert; the packets that still fail bring it straight back.
    HorlogeManuelle::regler(1070.0);
    redemarrer(e);  // at 1075
    EXPECT_TRUE(attendre_que([] { return alerte() == MESSAGE_PANNE; }));
    EXPECT_EQ(n.paquets_en_echec_depuis.load(), 1000.0);

    copies_permises();
    EXPECT_TRUE(attendre_que([&] { return n.paquets() > 0 && !alerte(); }));
    EXPECT_TRUE(std::isnan(n.paquets_en_echec_depuis.load()));
    // Handled packets keep it so.
    attendre_paquets(2);
    EXPECT_EQ(alerte(), std::nullopt);
    EXPECT_EQ(_etat.echecs_depuis.lire(), std::nullopt);
  }
  const std::string texte = erreurs.texte();
  EXPECT_EQ(compter(texte, "Trace"), 1u) << texte;
}

// The permission alert tells the user what to do: neither failing nor handled packets of
// another recorder take it away.
TEST_F(FailingPackets, ThePermissionAlertStaysWhenPacketsReturn) {
  ErreurStandard erreurs;
  copies_refusees();
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = entrer_en_echec(e);
  HorlogeManuelle::regler(1061.0);
  ASSERT_TRUE(attendre_que([] { return alerte() == MESSAGE_PANNE; }));

  D().doublure_autorisation_donner(0);
  Enregistreur refuse;
  refuse.record(0);
  EXPECT_FALSE(refuse.noyau().vivant.load());
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  attendre_paquets(2);
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION) << "a failed packet replaced the permission alert";

  copies_permises();
  ASSERT_TRUE(attendre_que([&] { return n.paquets() > 0; }));
  attendre_paquets(2);
  EXPECT_TRUE(std::isnan(n.paquets_en_echec_depuis.load()));
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION) << "a handled packet cleared the permission alert";
}

}  // namespace
}  // namespace capture_mac::test
