// An example assistant component, standing in for the real assistant. Its start-up gives the
// registry its entry operation `main`: a listener that hears the other applications for five
// seconds, shows a level meter and the recorder's alert, and writes what it heard to ecoute.wav.
// Ctrl-C ends the listening early: what was heard until then is written all the same.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "launcher/registre.h"
#include "outils/wav.hpp"

namespace copilote {
namespace {

constexpr double DUREE_ECOUTE = 5.0;            // seconds
constexpr std::int64_t TRAMES_PAR_BLOC = 1600;  // 0.1 s at 16 kHz
constexpr const char* FICHIER = "ecoute.wav";

// The meter spans PLANCHER dBFS to 0 dBFS over LARGEUR characters.
constexpr double PLANCHER = -60.0;
constexpr int LARGEUR = 40;

// Set by the SIGINT handler, on whichever thread takes the signal, and read between blocks.
std::atomic<bool> interrompu{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void noter_interruption(int) {
  interrompu.store(true);
}

double en_dbfs(double amplitude) {
  return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -INFINITY;
}

int position(double dbfs) {
  const double part = (std::clamp(dbfs, PLANCHER, 0.0) - PLANCHER) / -PLANCHER;
  return static_cast<int>(std::lround(part * LARGEUR));
}

std::string en_texte(double dbfs) {
  if (dbfs < PLANCHER) return "  -inf";
  char texte[16];
  std::snprintf(texte, sizeof texte, "%6.1f", dbfs);
  return texte;
}

// One line, rewritten in place on a terminal: '#' up to the RMS level, '|' at the peak.
void afficher_niveau(std::span<const float> bloc, bool terminal) {
  double somme = 0.0;
  double crete = 0.0;
  for (float x : bloc) {
    somme += static_cast<double>(x) * x;
    crete = std::max(crete, std::fabs(static_cast<double>(x)));
  }
  const double rms = bloc.empty() ? 0.0 : std::sqrt(somme / static_cast<double>(bloc.size()));
  const double db_rms = en_dbfs(rms);
  const double db_crete = en_dbfs(crete);

  std::string barre(LARGEUR, '.');
  std::fill_n(barre.begin(), position(db_rms), '#');
  if (const int p = position(db_crete); p > 0) barre[static_cast<std::size_t>(p - 1)] = '|';
  std::printf("%s[%s] RMS %s dBFS  cr\u00eate %s dBFS", terminal ? "\r" : "", barre.c_str(),
              en_texte(db_rms).c_str(), en_texte(db_crete).c_str());
  std::fflush(stdout);
}

int ecouter() {
  capture_mac::Enregistreur enr;
  const auto taux = static_cast<std::uint32_t>(enr.taux());
  const auto voulu = static_cast<std::size_t>(DUREE_ECOUTE * enr.taux());
  std::vector<float> entendu;
  entendu.reserve(voulu);
  std::optional<std::string_view> alerte_montree;
  // Away from a terminal (a file, a pipe), only the last block's line: no carriage returns.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;

  // The first Ctrl-C ends the loop after the block in progress, and gives Ctrl-C back its default
  // action, so that a second one ends the program at once. Started where Ctrl-C is ignored (in
  // the background of a script), it stays ignored.
  struct sigaction action {};
  struct sigaction avant {};
  action.sa_handler = noter_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, nullptr, &avant);
  if (avant.sa_handler != SIG_IGN) ::sigaction(SIGINT, &action, nullptr);

  // Shown at once, even in a file or a pipe: from this line on, Ctrl-C keeps what was heard.
  const std::string_view nom = enr.nom();
  std::printf("\u00c9coute du %.*s pendant %.0f s\n", static_cast<int>(nom.size()), nom.data(),
              DUREE_ECOUTE);
  std::fflush(stdout);
  {
    auto portee = enr.entrer();
    while (entendu.size() < voulu && !interrompu.load()) {
      const auto reste = static_cast<std::int64_t>(voulu - entendu.size());
      auto bloc = enr.record(std::min(TRAMES_PAR_BLOC, reste));
      const auto echantillons = bloc.donnees.echantillons();
      entendu.insert(entendu.end(), echantillons.begin(), echantillons.end());
      if (terminal || entendu.size() >= voulu) afficher_niveau(echantillons, terminal);

      const auto alerte = capture_mac::alerte();
      if (alerte && alerte != alerte_montree) {
        std::printf("\n%.*s\n", static_cast<int>(alerte->size()), alerte->data());
      }
      alerte_montree = alerte;
    }
  }

  ::sigaction(SIGINT, &avant, nullptr);

  outils::ecrire_wav(FICHIER, entendu, taux);
  std::printf("\n%s%.1f s enregistr\u00e9es dans %s\n",
              interrompu.load() ? "\u00c9coute interrompue par Ctrl-C : " : "",
              static_cast<double>(entendu.size()) / enr.taux(), FICHIER);
  if (interrompu.load()) {
    // Ended by the signal, as the shell expects of a program that took Ctrl-C: a script that
    // runs it stops too.
    std::fflush(stdout);
    ::raise(SIGINT);
  }
  return 0;
}

// Called by the launcher on the main thread, which then serves the main queue, as the real
// assistant's event loop does: the permission request that the first recording posts there is
// shown.
int principal() {
  return capture_mac::executer_programme(&ecouter);
}

}  // namespace
}  // namespace copilote

// The component's start-up, run by the registry once the library is loaded: it gives the entry
// its operation `main`.
QUORVEL_DEMARRAGE(copilote, entree) {
  quorvel_definir(entree, "main", &copilote::principal);
}
