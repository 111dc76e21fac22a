#pragma once
// Test helpers: a clock that tests move by hand and the sleeps that move it, a platform whose
// start attempts follow a script, and a capture of what the component writes to standard error.

#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/largeur.hpp"
#include "capture_mac/reechantillonneur.hpp"

namespace capture_mac::test {

// The vector width of the resampler and the mix-down capped for one test, then set back.
struct LargeurPlafonnee {
  explicit LargeurPlafonnee(Largeur plafond) : avant(largeur_maximale(plafond)) {}
  ~LargeurPlafonnee() { largeur_maximale(avant); }
  LargeurPlafonnee(const LargeurPlafonnee&) = delete;
  LargeurPlafonnee& operator=(const LargeurPlafonnee&) = delete;
  const Largeur avant;
};

// Every width this processor offers, the narrowest first.
inline std::vector<Largeur> largeurs_disponibles() {
  std::vector<Largeur> r;
  for (const Largeur l : {Largeur::ETROITE, Largeur::AVX2, Largeur::AVX512}) {
    if (l <= largeur_disponible()) r.push_back(l);
  }
  return r;
}

// The monotonic clock, set by hand; installed for the life of the object.
class HorlogeManuelle {
 public:
  explicit HorlogeManuelle(double depart = 1000.0) {
    temps().store(depart);
    precedente_ = horloge::remplacer(&lire);
  }
  ~HorlogeManuelle() { horloge::remplacer(precedente_); }
  static void regler(double t) { temps().store(t); }
  static void avancer(double dt) { temps().store(temps().load() + dt); }
  static double lire() { return temps().load(); }

 private:
  static std::atomic<double>& temps() {
    static std::atomic<double> t{0.0};
    return t;
  }
  horloge::Source precedente_;
};

// Silence sleeps through here while the object lives: each sleep moves the manual clock by its
// length.
class SommeilManuel {
 public:
  SommeilManuel() : precedent_(remplacer_sommeil(&dormir)) {}
  ~SommeilManuel() { remplacer_sommeil(precedent_); }
  SommeilManuel(const SommeilManuel&) = delete;
  SommeilManuel& operator=(const SommeilManuel&) = delete;
  static void dormir(double secondes) { HorlogeManuelle::avancer(secondes); }

 private:
  Sommeil precedent_;
};

// Puts the process-wide status record back as the component starts it.
inline void remettre_etat() {
  _etat.alerte.store(nullptr);
  _etat.demande_faite.store(false);
  _etat.echecs_depuis.ecrire(std::nullopt);
  _etat.oublier_sommeils();
}

enum class Issue { succes, refus, panne };

// A session that counts its stop once, as a stream stops once, however often it is asked; its
// destructor counts nothing.
class SeanceComptee final : public Seance {
 public:
  explicit SeanceComptee(std::atomic<int>& arrets) : arrets_(arrets) {}
  void arreter() noexcept override {
    if (!arretee_.exchange(true)) ++arrets_;
  }

 private:
  std::atomic<int>& arrets_;
  std::atomic<bool> arretee_{false};
};

// A session with nothing to stop.
class SeanceMuette final : public Seance {
 public:
  void arreter() noexcept override {}
};

// A platform of the tests, with the Mac's words and delays, in which their expectations are
// written, unless a test gives it another platform's before a recorder uses it.
class PlateformeDeTest : public Plateforme {
 public:
  const Textes& textes() const noexcept override { return textes_; }
  const Reessais& reessais() const noexcept override { return reessais_; }
  bool traces_differees() const noexcept override { return traces_differees_; }
  Textes textes_ = TEXTES_MAC;
  Reessais reessais_ = REESSAIS_MAC;
  bool traces_differees_ = false;
};

// Starts always succeed at once and commit a session that stops nothing; counted.
class PlateformeDirecte : public PlateformeDeTest {
 public:
  void demarrer(Demarrage& d) override {
    d.engager(std::make_unique<SeanceMuette>());
    demarrages.fetch_add(1);
  }
  std::atomic<long> demarrages{0};
};

// Start attempts follow the script (succes when it runs out); each may move the clock first.
class PlateformeScriptee : public PlateformeDeTest {
 public:
  struct Essai {
    Issue issue;
    double duree = 0.0;  // seconds the attempt takes on the manual clock
  };
  void prevoir(Issue issue, double duree = 0.0) {
    std::lock_guard<std::mutex> g(verrou_);
    script_.push_back({issue, duree});
  }
  void demarrer(Demarrage& d) override {
    ++demarrages;
    Essai e{Issue::succes};
    {
      std::lock_guard<std::mutex> g(verrou_);
      if (!script_.empty()) {
        e = script_.front();
        script_.pop_front();
      }
    }
    d.arreter_precedente();
    HorlogeManuelle::avancer(e.duree);
    switch (e.issue) {
      case Issue::succes:
        d.engager(std::make_unique<SeanceComptee>(arrets));
        return;
      case Issue::refus:
        throw AutorisationRefusee();
      case Issue::panne:
        throw ErreurExecution("aucun écran à suivre");
    }
  }
  std::atomic<int> demarrages{0};
  std::atomic<int> arrets{0};

 private:
  std::mutex verrou_;
  std::deque<Essai> script_;
};

// What std::cerr receives while the object lives.
class ErreurStandard {
 public:
  ErreurStandard() : precedent_(std::cerr.rdbuf(flux_.rdbuf())) {}
  ~ErreurStandard() { std::cerr.rdbuf(precedent_); }
  std::string texte() const { return flux_.str(); }
  void effacer() { flux_.str(""); }

 private:
  std::ostringstream flux_;
  std::streambuf* precedent_;
};

}  // namespace capture_mac::test
