// The scripted state of the stand-in's ScreenCaptureKit, its counters, and the C controls.

#include "doublure/controle.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "objc/foundation.hpp"
#include "sck/flux.hpp"
#include "sck/sck.hpp"
#include "sck/son.hpp"
#include "sck/taches.hpp"

namespace doublure::sck {
namespace {

// Whether a test may declare `taux` for the delivered sound; a line says why not.
bool taux_declarable(double taux) {
  if (std::isfinite(taux) && taux >= TAUX_DECLARE_MINIMAL && taux <= TAUX_DECLARE_MAXIMAL) {
    return true;
  }
  std::fprintf(stderr, "doublure : taux de son refusé (%g Hz) : il faut de %.0f à %.0f Hz\n", taux,
               TAUX_DECLARE_MINIMAL, TAUX_DECLARE_MAXIMAL);
  return false;
}

// The script as a process starts, and again at each reset: DOUBLURE_TAUX_SON, when set,
// declares the rate of the delivered sound for a program that cannot call the controls.
Script script_de_depart() {
  Script s;
  const char* valeur = std::getenv("DOUBLURE_TAUX_SON");
  if (!valeur || !*valeur) return s;
  char* fin = nullptr;
  const double taux = std::strtod(valeur, &fin);
  if (fin == valeur || *fin != '\0') {
    std::fprintf(stderr, "doublure : DOUBLURE_TAUX_SON n'est pas un nombre : « %s »\n", valeur);
    return s;
  }
  if (!taux_declarable(taux)) return s;
  s.format.actif = true;
  s.format.taux = taux;
  return s;
}

struct Etat {
  std::mutex verrou;
  Script script = script_de_depart();
};

Etat& etat() {
  static auto* e = new Etat();
  return *e;
}

ErreurScriptee erreur(const char* domaine, long code, const char* texte) {
  ErreurScriptee e;
  if (!domaine) return e;
  e.active = true;
  e.domaine = domaine;
  e.code = code;
  e.avec_texte = texte != nullptr;
  if (texte) e.texte = texte;
  return e;
}

bool appel_valide(int appel) {
  return appel >= 0 && appel < NOMBRE_APPELS;
}

}  // namespace

Script lire_script() {
  std::lock_guard<std::mutex> g(etat().verrou);
  return etat().script;
}

void modifier_script(const std::function<void(Script&)>& modifier) {
  std::lock_guard<std::mutex> g(etat().verrou);
  modifier(etat().script);
}

Compteurs& compteurs() {
  static auto* c = new Compteurs();
  return *c;
}

id creer_erreur_scriptee(const ErreurScriptee& e) {
  return objc::creer_erreur(e.domaine, e.code, e.avec_texte ? e.texte.c_str() : nullptr);
}

id creer_erreur_sck(long code) {
  const char* texte = "The operation could not be completed.";
  switch (code) {
    case REFUS:
      texte = "The user declined TCCs for application, window, display capture";
      break;
    case ECHEC_DEMARRAGE:
      texte = "The stream was stopped before it could start.";
      break;
    case DEJA_DEMARRE:
      texte = "The stream is already running.";
      break;
    case PAS_DEMARRE:
      texte = "The stream is not running.";
      break;
    case PARAMETRE_INVALIDE:
      texte = "Invalid parameter.";
      break;
    default:
      break;
  }
  return objc::creer_erreur(DOMAINE, code, texte);
}

}  // namespace doublure::sck

using namespace doublure::sck;

extern "C" {

void doublure_sck_reinitialiser(void) {
  doublure::objc::assurer_classes();
  annuler_tout([] {
    for (auto& m : Moteur::tous()) m->abandonner();
  });
  modifier_script([](Script& s) { s = script_de_depart(); });
  doublure_sck_geler(0);
  doublure_sck_cadence_images(0.0);
  auto& c = compteurs();
  for (auto& v : c.valeurs) v.store(0);
  for (auto& f : c.fils) f.store(0);
  c.fil_notification.store(0);
  c.ecran_flux.store(0);
  c.fenetres_exclues.store(-1);
  c.reglages_ignores.store(0);
  protocoles_par_defaut();
}

void doublure_sck_erreur(enum doublure_sck_appel appel, const char* domaine, long code,
                         const char* texte) {
  if (!appel_valide(appel)) return;
  const ErreurScriptee e = erreur(domaine, code, texte);
  modifier_script([&](Script& s) { s.erreurs[appel] = e; });
}

void doublure_sck_delai(enum doublure_sck_appel appel, double secondes) {
  if (!appel_valide(appel)) return;
  if (secondes != JAMAIS && secondes != RETENU && !(secondes >= 0)) secondes = 0;
  modifier_script([&](Script& s) { s.delais[appel] = secondes; });
}

long doublure_sck_relacher(void) {
  return relacher();
}

int doublure_sck_attendre_fils(double secondes) {
  if (!(secondes > 0)) secondes = 0;
  if (secondes > 1e6) secondes = 1e6;
  return attendre_fils(secondes) ? 1 : 0;
}

void doublure_sck_contenu(enum doublure_sck_mode_contenu mode, int ecrans) {
  modifier_script([&](Script& s) {
    s.contenu = mode;
    s.ecrans = ecrans < 0 ? 0 : ecrans;
  });
}

int doublure_sck_format(double taux, int canaux, int entrelace,
                        enum doublure_type_echantillon type) {
  // A rate of 0 or below keeps the configuration's.
  const bool celui_de_la_configuration = std::isfinite(taux) && taux <= 0;
  if (!celui_de_la_configuration && !taux_declarable(taux)) return -1;
  FormatImpose f;
  f.actif = true;
  f.taux = taux > 0 ? taux : 0;
  f.canaux = canaux > 0 ? canaux : 0;
  f.entrelace = entrelace != 0;
  switch (type) {
    case DOUBLURE_F64:
      f.type = doublure::TypeEchantillon::f64;
      break;
    case DOUBLURE_I16:
      f.type = doublure::TypeEchantillon::i16;
      break;
    case DOUBLURE_I32:
      f.type = doublure::TypeEchantillon::i32;
      break;
    default:
      f.type = doublure::TypeEchantillon::f32;
      break;
  }
  modifier_script([&](Script& s) { s.format = f; });
  return 0;
}

void doublure_sck_format_defaut(void) {
  modifier_script([](Script& s) { s.format = FormatImpose(); });
}

void doublure_sck_duree_paquet(double secondes) {
  if (!(secondes > 0) || !std::isfinite(secondes)) return;
  modifier_script([&](Script& s) { s.duree_paquet = secondes; });
}

void doublure_sck_paquet_tardif(double delai) {
  modifier_script([&](Script& s) { s.tardif = delai >= 0 ? delai : -1; });
}

void doublure_sck_reponse_apres_paquets(long n) {
  modifier_script([&](Script& s) { s.reponse_apres_paquets = n > 0 ? n : 0; });
}

long doublure_sck_ecran_du_flux(void) {
  return compteurs().ecran_flux.load();
}

long doublure_sck_fenetres_exclues(void) {
  return compteurs().fenetres_exclues.load();
}

void doublure_sck_protocoles(int connus) {
  protocoles_connus(connus != 0);
}

void doublure_sck_encodage_sortie(const char* types) {
  encodage_sortie(types);
}

void doublure_sck_reglages_ignores(int reglages) {
  compteurs().reglages_ignores.store(reglages);
}

void doublure_son_silence(void) {
  modifier_script([](Script& s) {
    s.son = RecetteSon();
    s.son.genre = RecetteSon::Genre::silence;
  });
}

void doublure_son_sinus(double frequence, double amplitude) {
  modifier_script([&](Script& s) {
    s.son = RecetteSon{};
    s.son.frequence = frequence;
    s.son.amplitude = amplitude;
  });
}

int doublure_son_wav(const char* chemin, int boucle) {
  std::string raison;
  auto wav = lire_wav(chemin, raison);
  if (!wav) {
    std::fprintf(stderr, "doublure : fichier WAV illisible (%s) : %s\n", chemin ? chemin : "",
                 raison.c_str());
    return -1;
  }
  modifier_script([&](Script& s) {
    s.son = RecetteSon();
    s.son.genre = RecetteSon::Genre::wav;
    s.son.wav = wav;
    s.son.boucle = boucle != 0;
  });
  return 0;
}

void doublure_son_rappel(doublure_source_son source, void* contexte) {
  if (!source) {
    doublure_son_silence();
    return;
  }
  modifier_script([&](Script& s) {
    s.son = RecetteSon();
    s.son.genre = RecetteSon::Genre::rappel;
    s.son.rappel = source;
    s.son.contexte = contexte;
  });
}

long doublure_sck_arreter_flux(const char* domaine, long code, const char* texte) {
  doublure::objc::assurer_classes();
  const ErreurScriptee e = erreur(domaine, code, texte);
  long n = 0;
  for (auto& m : Moteur::tous()) n += m->arret_systeme(e) ? 1 : 0;
  return n;
}

long doublure_sck_compte(enum doublure_sck_compteur compteur) {
  if (compteur < 0 || compteur > DOUBLURE_SCK_PAQUETS_PERDUS) return -1;
  return compteurs().valeurs[compteur].load();
}

long doublure_sck_fil_reponse(enum doublure_sck_appel appel) {
  return appel_valide(appel) ? compteurs().fils[appel].load() : 0;
}

long doublure_sck_fil_notification(void) {
  return compteurs().fil_notification.load();
}

}  // extern "C"
