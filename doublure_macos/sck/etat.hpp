#pragma once
// What tests and demos script into the stand-in's ScreenCaptureKit, and what it counts.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doublure/controle.h"
#include "interne/systeme.hpp"
#include "objc/runtime.hpp"

namespace doublure::sck {

inline constexpr int NOMBRE_APPELS = 5;  // enum doublure_sck_appel
inline constexpr const char* DOMAINE = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

// ScreenCaptureKit's error codes that the stand-in gives of its own.
inline constexpr long REFUS = -3801;
inline constexpr long ECHEC_DEMARRAGE = -3802;
inline constexpr long DEJA_DEMARRE = -3807;
inline constexpr long PAS_DEMARRE = -3808;
inline constexpr long PARAMETRE_INVALIDE = -3812;

struct ErreurScriptee {
  bool active = false;
  std::string domaine;
  long code = 0;
  bool avec_texte = false;
  std::string texte;
};

// Samples of a WAV file, interleaved.
struct Wav {
  double taux = 0;
  int canaux = 0;
  std::vector<float> echantillons;
};

struct RecetteSon {
  enum class Genre { silence, sinus, wav, rappel };
  Genre genre = Genre::sinus;
  double frequence = 440.0;
  double amplitude = 0.25118864315095801;  // -12 dBFS
  std::shared_ptr<const Wav> wav;
  bool boucle = true;
  doublure_source_son rappel = nullptr;
  void* contexte = nullptr;
};

// The rates that a test may declare for the delivered sound, in Hz, and the most frames that one
// packet holds: each packet's samples are made at once, and production keeps the pace of its
// packets, so neither may follow an absurd declaration.
inline constexpr double TAUX_DECLARE_MINIMAL = 1.0;
inline constexpr double TAUX_DECLARE_MAXIMAL = 1e7;
inline constexpr long TRAMES_PAR_PAQUET_MAXIMALES = 1L << 20;

struct FormatImpose {
  bool actif = false;
  double taux = 0;
  int canaux = 0;
  bool entrelace = false;
  TypeEchantillon type = TypeEchantillon::f32;
};

struct Script {
  ErreurScriptee erreurs[NOMBRE_APPELS];
  double delais[NOMBRE_APPELS] = {0, 0, 0, 0, 0};
  doublure_sck_mode_contenu contenu = DOUBLURE_CONTENU_ECRANS;
  int ecrans = 1;
  RecetteSon son;
  FormatImpose format;
  double duree_paquet = 0.02;
  double tardif = -1;
  long reponse_apres_paquets = 0;  // audio packets handed over before the start's handler
};

Script lire_script();
void modifier_script(const std::function<void(Script&)>& modifier);

struct Compteurs {
  std::atomic<long> valeurs[12];
  std::atomic<long> fils[NOMBRE_APPELS];
  std::atomic<long> fil_notification;
  // The filter of the last stream made: its display's displayID, and the windows it excludes.
  std::atomic<long> ecran_flux{0};
  std::atomic<long> fenetres_exclues{-1};
  // The configuration setters that do nothing (doublure_reglage bits); not a counter, but
  // reset with them.
  std::atomic<int> reglages_ignores{0};
};
Compteurs& compteurs();
inline void compter(doublure_sck_compteur c, long n = 1) {
  compteurs().valeurs[c].fetch_add(n, std::memory_order_relaxed);
}

// A new NSError (+1): the scripted one, or ScreenCaptureKit's own with code `code`.
id creer_erreur_scriptee(const ErreurScriptee& e);
id creer_erreur_sck(long code);

}  // namespace doublure::sck
