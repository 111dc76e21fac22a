// quorvel-capture: records the sound of the Mac's other applications to a WAV file, and runs
// the capture self-checks. For people who use or debug the capture component.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "outils/wav.hpp"

namespace {

constexpr const char* AIDE_GENERALE =
    "Usage : quorvel-capture <commande> [options]\n"
    "\n"
    "Commandes :\n"
    "  enregistrer   enregistre le son des autres applications dans un fichier WAV\n"
    "  verifier      vérifie que la capture peut être mise en place ici\n"
    "  essai-paquet  fait passer un paquet audio connu par la réception des paquets\n"
    "\n"
    "« quorvel-capture <commande> --help » détaille chaque commande.\n";

// The rates that a recording takes: the whole ones among the recorder's.
const double TAUX_ENTIER_MINIMAL = std::ceil(capture_mac::TAUX_MINIMAL);
const double TAUX_ENTIER_MAXIMAL = std::floor(capture_mac::TAUX_MAXIMAL);

std::string plage_taux() {
  return "de " + capture_mac::ecrire_taux(TAUX_ENTIER_MINIMAL) + " à " +
         capture_mac::ecrire_taux(TAUX_ENTIER_MAXIMAL);
}

std::string aide_enregistrer() {
  return "Usage : quorvel-capture enregistrer [--secondes N] [--taux HZ] [--quand-meme] "
         "FICHIER.wav\n"
         "\n"
         "Enregistre N secondes (5 par défaut) du son des autres applications, en mono à HZ hertz\n"
         "(16000 par défaut ; un nombre entier " +
         plage_taux() +
         "), dans FICHIER.wav (PCM 16 bits).\n"
         "Affiche un indicateur de niveau et la progression, et le message d'alerte de la capture\n"
         "quand il y en a un.\n"
         "\n"
         "FICHIER.wav n'est remplacé qu'une fois l'enregistrement complet : en cas d'échec, ce "
         "qui\n"
         "s'y trouvait reste intact ; un enregistrement complet qui ne peut pas prendre sa place "
         "reste\n"
         "dans le fichier temporaire que le message nomme. Un lien n'est suivi que là où le "
         "système\n"
         "le suivrait (pas le lien d'un autre utilisateur dans un dossier partagé comme /tmp).\n"
         "\n"
         "Un tube, une FIFO (attendue jusqu'à ce qu'elle ait un lecteur), un périphérique ou\n"
         "/dev/stdout sont écrits directement, au fil de l'enregistrement : l'en-tête annonce la "
         "durée\n"
         "demandée, corrigée à la fin quand la cible le permet (un tube garde celle annoncée). "
         "Quand\n"
         "le son va sur la sortie standard, les messages vont sur la sortie d'erreur.\n"
         "\n"
         "Ctrl-C (ou SIGTERM) arrête l'enregistrement et garde ce qui a été enregistré ; avant le\n"
         "premier échantillon, FICHIER.wav reste tel qu'il était. Code de sortie 1 quand le "
         "fichier\n"
         "ou la sortie standard ne peuvent pas être écrits, ou quand aucun des paquets de son "
         "reçus\n"
         "n'a pu être lu, 130 après Ctrl-C, 143 après SIGTERM.\n"
         "\n"
         "Quand la capture ne peut pas démarrer ici (sous Linux, sans serveur de son qui "
         "réponde),\n"
         "enregistrer le dit avant d'enregistrer et s'arrête (code 1) ; --quand-meme enregistre\n"
         "alors du silence.\n";
}

constexpr const char* AIDE_VERIFIER =
    "Usage : quorvel-capture verifier\n"
    "\n"
    "Vérifie, sans rien capturer et sans demander l'autorisation, que tout ce qu'il faut pour\n"
    "capter le son se charge et se met en place sur la plateforme choisie (ScreenCaptureKit sur\n"
    "un Mac ; ailleurs, le serveur de son : il doit répondre et avoir une sortie par défaut), et\n"
    "affiche le compte rendu d'une ligne.\n"
    "Code de sortie 1 quand la vérification échoue, avec la raison.\n";

constexpr const char* AIDE_ESSAI =
    "Usage : quorvel-capture essai-paquet [--taux HZ] [--canaux N] [--entrelace]\n"
    "\n"
    "Fabrique un vrai paquet CoreMedia de 0,1 s d'un signal connu (HZ hertz, 16000 par défaut ;\n"
    "N canaux, 1 par défaut ; canal après canal, ou trame après trame avec --entrelace), le fait\n"
    "passer par la réception des paquets et compare ce qui en sort à ce qui devrait en sortir.\n"
    "Code de sortie 1 quand les deux diffèrent, 2 quand le paquet est trop court pour donner un\n"
    "seul échantillon à 16000 hertz (rien à comparer).\n";

// A usage error: the message goes to standard error with a pointer to the help.
struct ErreurUsage {
  // Text for the user. The struct has no std::exception base, so handlers for std::exception let a
  // usage error through to its own handler in main.
  std::string message;
};

// What went wrong, for the user: the message alone, never the name of a C++ type.
std::string phrase(const std::exception& e) {
  const bool refus = dynamic_cast<const capture_mac::AutorisationRefusee*>(&e) != nullptr;
  if (refus && *e.what() == '\0') {
    return "macOS ne laisse pas capter le son des autres applis (autorisation absente ou "
           "refusée)";
  }
  const std::string message = e.what();
  return message.empty() ? "erreur inattendue, sans message" : message;
}

// Accepts a text only if the whole of it is one finite number, so "1e3" gives 1000. Ranges are
// left to the callers, since each option has its own.
double lire_nombre(std::string_view option, const char* texte) {
  char* fin = nullptr;
  // strtod leaves errno alone on success; an ERANGE from an earlier call would make a good number
  // look out of range.
  errno = 0;
  const double valeur = std::strtod(texte, &fin);
  // In order: nothing read (an empty text), something left over ("5s" stops at the s), a magnitude
  // that double cannot hold ("1e999"), and "inf" or "nan", which strtod reads without complaint.
  if (fin == texte || *fin != '\0' || errno == ERANGE || !std::isfinite(valeur)) {
    throw ErreurUsage{std::string(option) + " attend un nombre, pas « " + texte + " »"};
  }
  return valeur;
}

// Takes the value that follows an option, or fails.
const char* valeur_de(std::string_view option, int& i, int argc, char** argv) {
  if (i + 1 >= argc) throw ErreurUsage{std::string(option) + " attend une valeur"};
  // Moves the caller's index too, so its loop does not read the value again as an argument. The
  // value is taken as it stands: in "--secondes --taux", the text "--taux" is the value, and
  // lire_nombre then refuses it.
  return argv[++i];
}

// Full scale is an amplitude of 1.0, at 0 dB; 0.5 gives about -6.0. Zero has no logarithm and is
// mapped to minus infinity, which ligne accepts.
double en_dbfs(double amplitude) {
  return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -INFINITY;
}

// The level meter and the progress: on a terminal one line rewritten in place with the level
// of the last block; elsewhere (a pipe, a file) a single line at the end, with the level of the
// whole recording.
class Indicateur {
 public:
  Indicateur(double total, std::FILE* flux)
      : total_(total), flux_(flux), terminal_(::isatty(::fileno(flux)) == 1) {}

  void bloc(std::span<const float> echantillons, double fait) {
    double somme = 0.0;
    for (float x : echantillons) somme += static_cast<double>(x) * x;
    somme_ += somme;
    compte_ += echantillons.size();
    if (terminal_) {
      const double n = static_cast<double>(echantillons.size());
      std::fprintf(flux_, "\r%s",
                   ligne(echantillons.empty() ? 0.0 : std::sqrt(somme / n), fait).c_str());
      std::fflush(flux_);
    }
  }

  void alerte(std::string_view texte) {
    std::fprintf(flux_, terminal_ ? "\n%.*s\n" : "%.*s\n", static_cast<int>(texte.size()),
                 texte.data());
  }

  void fin(double fait) {
    if (terminal_) {
      std::fputc('\n', flux_);
    } else {
      const double n = static_cast<double>(compte_);
      std::fprintf(flux_, "%s\n", ligne(compte_ == 0 ? 0.0 : std::sqrt(somme_ / n), fait).c_str());
    }
  }

 private:
  std::string ligne(double rms, double fait) const {
    constexpr int LARGEUR = 30;
    constexpr double PLANCHER = -60.0;
    const double db = en_dbfs(rms);
    // Maps -60..0 dB onto 0..30 marks: an RMS of 0.1 is -20 dB, so 40/60 * 30 = 20 marks and 10
    // dots. The clamp keeps minus infinity at 0 marks and levels above full scale at 30, so the
    // bar never changes width.
    const int plein = static_cast<int>(
        std::lround((std::clamp(db, PLANCHER, 0.0) - PLANCHER) / -PLANCHER * LARGEUR));
    std::string barre(static_cast<std::size_t>(plein), '#');
    barre.resize(LARGEUR, '.');
    char texte[128];
    if (db < PLANCHER) {
      // Both formats use seven characters between the bar and the unit, so a line rewritten in
      // place covers the one before it.
      std::snprintf(texte, sizeof texte, "[%s]   -inf dBFS  %5.1f / %.1f s", barre.c_str(), fait,
                    total_);
    } else {
      std::snprintf(texte, sizeof texte, "[%s] %6.1f dBFS  %5.1f / %.1f s", barre.c_str(), db, fait,
                    total_);
    }
    return texte;
  }

  double total_;
  std::FILE* flux_;
  bool terminal_;
  // Sum of squares and number of samples since the start. Keeping these rather than block levels
  // gives a short last block only its fair weight.
  double somme_ = 0.0;
  std::size_t compte_ = 0;
};

// The signal that asked the recording to stop, or 0. Set by the handler, on whichever thread
// takes the signal (the main thread serves the run loop while another records), and read
// between blocks: lock-free atomics, which a handler may use.
std::atomic<int> signal_recu{0};
// The temporary file that a second signal removes as it ends the program, or null.
std::atomic<const char*> fichier_en_cours{nullptr};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free);
// Write end of the pipe that wakes the thread waiting for the recording: a byte from the
// handler, or from the recording thread as it ends. Set before the handlers are installed.
int reveil_ecriture = -1;
int reveil_lecture = -1;

void reveiller() noexcept {
  const int erreur = errno;
  const char octet = 1;
  [[maybe_unused]] const auto n = ::write(reveil_ecriture, &octet, 1);
  errno = erreur;
}

extern "C" void noter_signal(int numero) {
  int aucun = 0;
  if (!signal_recu.compare_exchange_strong(aucun, numero)) {
    // Asked twice: the user wants out now, should the recording be stuck. Nothing half-written
    // stays behind, and the target keeps what it had.
    if (const char* nom = fichier_en_cours.load()) ::unlink(nom);
    ::_exit(128 + numero);
  }
  reveiller();
}

// Ctrl-C, SIGTERM and SIGHUP (the terminal gone) end the recording after the block in
// progress; a second one ends the program at once. A file-size limit (ulimit -f) fails the
// writing with its error instead of killing the program with its temporary file in place.
void intercepter_arret() {
  int tube[2];
  if (::pipe(tube) != 0) throw std::runtime_error(std::string("pipe : ") + std::strerror(errno));
  for (const int fd : tube) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  reveil_lecture = tube[0];
  reveil_ecriture = tube[1];
  struct sigaction action {};
  action.sa_handler = noter_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int numero : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(numero, &action, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

const char* nom_signal(int numero) {
  switch (numero) {
    case SIGINT:
      return "Ctrl-C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

// Whether `fd` is the program's standard output itself (the recording sent to /dev/stdout):
// the tool's own lines then go to standard error.
bool est_la_sortie(int fd) {
  struct stat a {
  }, b{};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::fstat(STDOUT_FILENO, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks that everything written to standard output got there: a status of 0 becomes 1, with
// the reason on standard error, when it did not.
int verifier_sortie(int statut) {
  errno = 0;
  bool rate = std::fflush(stdout) != 0;
  const int erreur = errno;
  rate = std::ferror(stdout) != 0 || rate;
  if (!rate) return statut;
  std::fprintf(stderr, "quorvel-capture : impossible d'écrire la sortie standard%s%s\n",
               erreur != 0 ? " : " : "", erreur != 0 ? std::strerror(erreur) : "");
  return statut == 0 ? 1 : statut;
}

// What the recording thread and the thread that waits for it share.
struct Commun {
  Commun(outils::FichierWav& w, Indicateur& i) : wav(w), indicateur(i) {}
  outils::FichierWav& wav;
  Indicateur& indicateur;
  // Held while a block is written and shown; whoever sets `ferme` owns the file from then on.
  std::mutex verrou;
  bool ferme = false;
  std::atomic<std::uint64_t> ecrits{0};
  // When the block being recorded was asked for, on the steady clock.
  std::atomic<std::chrono::steady_clock::rep> debut_bloc{0};
  std::atomic<bool> fini{false};
  std::exception_ptr erreur;  // written before `fini` is set, read once it is
};

// The recording thread: starts capture, then writes blocks until the count is reached, a signal
// comes or the file is taken away from it.
void enregistrer_blocs(capture_mac::Enregistreur& enr, Commun& c, std::uint64_t voulu,
                       std::uint64_t par_bloc, bool quand_meme) {
  try {
    // What is known to keep capture from starting is said before recording: silence only when
    // asked for.
    if (const auto empechement = capture_mac::plateforme_par_defaut()->empechement()) {
      if (!quand_meme) {
        throw std::runtime_error(*empechement +
                                 " ; --quand-meme enregistre quand même, du silence");
      }
      std::fprintf(stderr, "quorvel-capture : %s ; enregistrement quand même, du silence\n",
                   empechement->c_str());
    }
    auto portee = enr.entrer();
    std::uint64_t ecrits = 0;
    std::optional<std::string_view> alerte_montree;
    while (ecrits < voulu && signal_recu.load() == 0) {
      const auto n = std::min(par_bloc, voulu - ecrits);
      c.debut_bloc.store(std::chrono::steady_clock::now().time_since_epoch().count());
      const auto bloc = enr.record(static_cast<std::int64_t>(n)).donnees;
      std::lock_guard verrou(c.verrou);
      if (c.ferme) break;
      c.wav.ajouter(bloc.echantillons());
      ecrits = c.wav.ecrits();
      c.ecrits.store(ecrits);
      c.indicateur.bloc(bloc.echantillons(), static_cast<double>(ecrits) / enr.taux());
      const auto alerte = capture_mac::alerte();
      if (alerte && alerte != alerte_montree) c.indicateur.alerte(*alerte);
      alerte_montree = alerte;
    }
  } catch (...) {
    c.erreur = std::current_exception();
  }
  c.fini.store(true);
  reveiller();
}

// Waits for the recording thread's end, or for a signal. After a signal, the thread is given
// a little time, and the end of the block in progress once it has written a first one; past
// that it is still in a call that does not return promptly, such as a start attempt that the
// platform leaves unanswered. Returns the signal, or 0.
int attendre_fin(Commun& c, double duree_bloc) {
  using horloge = std::chrono::steady_clock;
  constexpr auto MARGE = std::chrono::milliseconds(100);
  std::optional<horloge::time_point> limite;
  while (!c.fini.load()) {
    int attente = -1;
    if (signal_recu.load() != 0) {
      if (!limite) {
        limite = horloge::now();
        if (c.ecrits.load() > 0) {
          const auto du = horloge::time_point(horloge::duration(c.debut_bloc.load())) +
                          std::chrono::duration_cast<horloge::duration>(
                              std::chrono::duration<double>(duree_bloc));
          limite = std::max(*limite, du);
        }
        *limite += MARGE;
      }
      const auto reste = std::chrono::ceil<std::chrono::milliseconds>(*limite - horloge::now());
      if (reste.count() <= 0) break;
      attente = static_cast<int>(reste.count());
    }
    pollfd p{reveil_lecture, POLLIN, 0};
    if (::poll(&p, 1, attente) > 0) {
      char octets[64];
      while (::read(reveil_lecture, octets, sizeof octets) > 0) {
      }
    }
  }
  return signal_recu.load();
}

// The end of a recording, once the file is no longer written by the recording thread: the file
// put in place, or left alone when not a sample came; the line that says so. Returns the status.
int conclure(outils::FichierWav& wav, Indicateur& indicateur, int signal, const std::string& nom,
             std::FILE* messages, double taux, bool illisible) {
  if (signal != 0 && wav.ecrits() == 0) {
    const bool direct = wav.temporaire() == nullptr;
    fichier_en_cours.store(nullptr);
    wav.abandonner();
    std::fprintf(messages, "enregistrement interrompu par %s avant le premier échantillon : %s%s\n",
                 nom_signal(signal), direct ? "rien n'est enregistré dans " : "",
                 direct ? nom.c_str() : (nom + " reste tel qu'il était").c_str());
    return 128 + signal;
  }
  const double duree = static_cast<double>(wav.ecrits()) / taux;
  // Packets came and not one could be read: the file would be silence that nothing asked for.
  // It is not written, and the target keeps what it had.
  if (illisible) {
    fichier_en_cours.store(nullptr);
    wav.abandonner();
    indicateur.fin(duree);
    throw std::runtime_error(
        "aucun des paquets de son reçus n'a pu être lu : rien n'est écrit dans " + nom);
  }
  wav.terminer();
  fichier_en_cours.store(nullptr);
  indicateur.fin(duree);
  if (signal != 0) {
    std::fprintf(messages, "enregistrement interrompu par %s : %.2f s enregistrées dans %s\n",
                 nom_signal(signal), duree, nom.c_str());
    return 128 + signal;
  }
  std::fprintf(messages, "%.2f s enregistrées dans %s\n", duree, nom.c_str());
  return 0;
}

int enregistrer(int argc, char** argv) {
  double secondes = 5.0;
  double taux = 16000.0;
  bool quand_meme = false;
  std::optional<std::string> fichier;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(aide_enregistrer().c_str(), stdout);
      return 0;
    } else if (arg == "--secondes") {
      secondes = lire_nombre(arg, valeur_de(arg, i, argc, argv));
    } else if (arg == "--taux") {
      taux = lire_nombre(arg, valeur_de(arg, i, argc, argv));
    } else if (arg == "--quand-meme") {
      quand_meme = true;
    } else if (arg.starts_with("-")) {
      throw ErreurUsage{"option inconnue : " + std::string(arg)};
    } else if (fichier) {
      throw ErreurUsage{"un seul fichier de sortie, pas « " + std::string(arg) + " » en plus"};
    } else {
      fichier = std::string(arg);
    }
  }
  if (!fichier) throw ErreurUsage{"il manque le fichier WAV à écrire"};
  if (fichier->empty()) throw ErreurUsage{"le nom du fichier WAV est vide"};
  if (!(secondes > 0.0) || secondes > 3600.0) {
    throw ErreurUsage{"--secondes doit être compris entre 0 (exclu) et 3600"};
  }
  if (!(taux >= TAUX_ENTIER_MINIMAL && taux <= TAUX_ENTIER_MAXIMAL) || taux != std::floor(taux)) {
    throw ErreurUsage{"--taux doit être un nombre entier de hertz " + plage_taux()};
  }
  const auto voulu = static_cast<std::uint64_t>(std::llround(secondes * taux));
  if (voulu == 0) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "--secondes %g à %g hertz ne donne aucun échantillon : il faut au moins %g s",
                  secondes, taux, 0.5 / taux);
    throw ErreurUsage{message};
  }

  intercepter_arret();
  // Opened before recording, so that a target that cannot be written costs no recording.
  std::optional<outils::FichierWav> wav;
  try {
    // Asked only while a FIFO has no reader: said once, so that the wait is not taken for a hang.
    bool dit = false;
    wav.emplace(*fichier, static_cast<std::uint32_t>(taux), voulu, [&] {
      if (!std::exchange(dit, true)) {
        std::fprintf(stderr, "quorvel-capture : %s attend un lecteur (Ctrl-C pour abandonner)\n",
                     fichier->c_str());
      }
      return signal_recu.load() != 0;
    });
  } catch (const outils::AttenteAbandonnee&) {
    const int signal = signal_recu.load();
    std::printf(
        "enregistrement interrompu par %s avant le premier échantillon : %s n'a pas de "
        "lecteur, rien n'y est enregistré\n",
        nom_signal(signal), fichier->c_str());
    return 128 + signal;
  }
  fichier_en_cours.store(wav->temporaire());
  std::FILE* const messages = est_la_sortie(wav->descripteur()) ? stderr : stdout;
  capture_mac::Enregistreur enr(taux);
  const auto par_bloc = static_cast<std::uint64_t>(std::max(1.0, std::floor(taux / 10.0)));
  Indicateur indicateur(secondes, messages);
  Commun c(*wav, indicateur);
  std::thread fil([&] { enregistrer_blocs(enr, c, voulu, par_bloc, quand_meme); });
  const int signal = attendre_fin(c, static_cast<double>(par_bloc) / taux);

  if (c.fini.load()) {
    fil.join();
    if (c.erreur) std::rethrow_exception(c.erreur);
    const capture_mac::Noyau& noyau = enr.noyau();
    const bool illisible =
        noyau.paquets() == 0 && !std::isnan(noyau.paquets_en_echec_depuis.load());
    return conclure(*wav, indicateur, signal, *fichier, messages, taux, illisible);
  }
  // The recording thread is still inside the platform (a start attempt without an answer), or
  // blocked writing to a reader that does not read. It cannot be stopped from here, and what it
  // uses may not be torn down under it: the file is concluded without it and the program ends
  // with _exit, which runs no destructor. Capture needs nothing more of this process.
  int statut = 128 + signal;
  std::unique_lock verrou(c.verrou, std::defer_lock);
  // Held only while a block is written: longer, the write waits on a reader.
  for (int essai = 0; essai < 50 && !verrou.try_lock(); ++essai) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (verrou.owns_lock()) {
    c.ferme = true;
    try {
      statut = conclure(*wav, indicateur, signal, *fichier, messages, taux, false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvel-capture : %s\n", phrase(e).c_str());
      statut = 1;
    }
  } else {
    // A direct target: what it received is all that there is to keep.
    std::fprintf(messages, "enregistrement interrompu par %s : %.2f s envoyées à %s\n",
                 nom_signal(signal), static_cast<double>(c.ecrits.load()) / taux, fichier->c_str());
  }
  statut = verifier_sortie(statut);
  std::fflush(stderr);
  ::_exit(statut);
}

// Refuses every argument but --help; true when help was asked for.
bool aide_seulement(int argc, char** argv, const char* aide) {
  // The first argument settles the matter, by a return or a throw; later ones are not looked at.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(aide, stdout);
      return true;
    }
    throw ErreurUsage{"argument inattendu : " + std::string(arg)};
  }
  return false;
}

int verifier(int argc, char** argv) {
  if (aide_seulement(argc, argv, AIDE_VERIFIER)) return 0;
  // Caught here rather than in main to say that the check itself failed. Usage errors arise above,
  // outside this try, and keep their status 2.
  try {
    std::printf("%s\n", capture_mac::verifier().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "échec de la vérification : %s\n", phrase(e).c_str());
    return 1;
  }
}

int essai_paquet(int argc, char** argv) {
  double taux = 16000.0;
  double canaux = 1.0;
  bool entrelace = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(AIDE_ESSAI, stdout);
      return 0;
    } else if (arg == "--taux") {
      taux = lire_nombre(arg, valeur_de(arg, i, argc, argv));
    } else if (arg == "--canaux") {
      canaux = lire_nombre(arg, valeur_de(arg, i, argc, argv));
    } else if (arg == "--entrelace") {
      entrelace = true;
    } else {
      throw ErreurUsage{"argument inattendu : " + std::string(arg)};
    }
  }
  // Unlike in enregistrer, the rate may have a fraction. At 10 hertz, a packet of 0.1 s comes to a
  // single frame.
  if (!(taux >= 10.0) || taux > 1'000'000.0) {
    throw ErreurUsage{"--taux doit être compris entre 10 et 1000000 hertz"};
  }
  if (!(canaux >= 1.0) || canaux > 64.0 || canaux != std::floor(canaux)) {
    throw ErreurUsage{"--canaux doit être un nombre entier de 1 à 64"};
  }
  const auto r = capture_mac::essai_paquet(taux, static_cast<std::int64_t>(canaux), entrelace);
  // A packet too short to give anything at 16000 Hz leaves nothing to compare: no verdict.
  if (r.attendu.size() == 0) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "--taux %g donne un paquet trop court : aucun échantillon à comparer", taux);
    // Thrown as a usage error to get status 2, distinct from the 1 of a failed comparison.
    throw ErreurUsage{message};
  }
  double ecart = 0.0;
  // Only indexes present in both are compared; a difference in length is judged separately below.
  const std::size_t communs = std::min(r.attendu.size(), r.obtenu.size());
  for (std::size_t i = 0; i < communs; ++i) {
    ecart = std::max(ecart, std::fabs(static_cast<double>(r.attendu[i]) - r.obtenu[i]));
  }
  // Both come from the same values through the same steps: only float rounding may differ.
  constexpr double TOLERANCE = 1e-6;
  // The sizes must match as well: with nothing obtained, no pair is compared and the gap stays at
  // 0.
  const bool reussi = r.attendu.size() == r.obtenu.size() && ecart <= TOLERANCE;
  std::printf("attendu : %zu échantillons\nobtenu  : %zu échantillons\n", r.attendu.size(),
              r.obtenu.size());
  std::printf("plus grand écart : %.3g\n%s\n", ecart, reussi ? "réussi" : "ÉCHEC");
  return reussi ? 0 : 1;
}

int executer(int argc, char** argv) {
  const std::string_view commande = argc > 1 ? argv[1] : "";
  try {
    if (commande == "" || commande == "--help" || commande == "-h" || commande == "aide") {
      std::fputs(AIDE_GENERALE, commande == "" ? stderr : stdout);
      return commande == "" ? 2 : 0;
    }
    // The recording runs beside the main thread, which serves the permission request that
    // the first recording posts there.
    if (commande == "enregistrer") {
      return capture_mac::executer_programme([&] { return enregistrer(argc - 2, argv + 2); });
    }
    if (commande == "verifier") return verifier(argc - 2, argv + 2);
    if (commande == "essai-paquet") return essai_paquet(argc - 2, argv + 2);
    throw ErreurUsage{"commande inconnue : " + std::string(commande)};
  } catch (const ErreurUsage& e) {
    std::fprintf(stderr, "quorvel-capture : %s\n(« quorvel-capture --help » pour l'aide)\n",
                 e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-capture : %s\n", phrase(e).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return verifier_sortie(executer(argc, argv));
}
