#include "capture_mac/macos/flux.hpp"

#include <memory>
#include <string>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/attentes.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/configuration.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/file.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/macos/sortie.hpp"

namespace capture_mac::macos {
namespace {

// Run from the main thread's event loop. The cadre lives for the process.
void demander_sur_file_principale(void* cadre) noexcept {
  static_cast<const Cadre*>(cadre)->CGRequestScreenCaptureAccess();
}

// The system's permission request, posted to the main thread without waiting for it; made
// here and now when nothing can be posted there.
void demander_autorisation(const Cadre& c) {
  if (c.dispatch_async_f && c.dispatch_main_q) {
    c.dispatch_async_f(c.dispatch_main_q, const_cast<Cadre*>(&c), &demander_sur_file_principale);
  } else {
    c.CGRequestScreenCaptureAccess();
  }
}

}  // namespace

void PlateformeMacos::demarrer(Demarrage& d) {
  suivre_energie();
  const Cadre& c = charger();
  d.arreter_precedente();
  Bassin bassin;

  // Preflight on every attempt; the system's request at most once per process, never awaited.
  if (!c.CGPreflightScreenCaptureAccess()) {
    if (!_etat.demande_faite.exchange(true)) demander_autorisation(c);
    throw AutorisationRefusee();
  }

  const Contenu reponse = _attendre_contenu(delais.contenu.load());
  if (reponse.erreur) {
    if (_code(reponse.erreur.get()) == REFUS) throw AutorisationRefusee();
    throw ErreurExecution("liste des écrans : " + _texte(reponse.erreur.get()));
  }
  const id ecrans =
      reponse.contenu ? envoyer<id()>(c, reponse.contenu.get(), c.sel.displays) : nullptr;
  if (!ecrans || envoyer<NSUInteger()>(c, ecrans, c.sel.count) == 0) {
    throw ErreurExecution("aucun écran à suivre");
  }
  const id ecran = envoyer<id(NSUInteger)>(c, ecrans, c.sel.objectAtIndex, 0);

  const Objet aucune_fenetre = nouveau(c, c.cls.NSArray);
  const Objet filtre = Objet::prendre(envoyer<id(id, id)>(c, allouer(c, c.cls.SCContentFilter),
                                                          c.sel.initWithDisplay_excludingWindows,
                                                          ecran, aucune_fenetre.get()));
  if (!filtre) throw ErreurExecution("ScreenCaptureKit ne crée pas le filtre de l'écran");

  // Declared in this order so that, on failure, the stream goes before its queue and its output
  // object: the platform holds its delegate weakly, and may do so with its outputs.
  std::shared_ptr<void> sortie = nouvelle_sortie();
  std::shared_ptr<void> file;
  Objet flux;

  const id objet_sortie = static_cast<id>(sortie.get());
  lier(objet_sortie, d.recepteur());
  const Objet configuration = _configuration(d.taux());
  flux = Objet::prendre(envoyer<id(id, id, id)>(c, allouer(c, c.cls.SCStream),
                                                c.sel.initWithFilter_configuration_delegate,
                                                filtre.get(), configuration.get(), objet_sortie));
  if (!flux) throw ErreurExecution("ScreenCaptureKit ne crée pas le flux");
  file = _file_dispatch();

  for (const NSInteger genre : {SCStreamOutputTypeAudio, SCStreamOutputTypeScreen}) {
    id erreur = nullptr;
    const BOOL accepte = envoyer<BOOL(id, NSInteger, void*, id*)>(
        c, flux.get(), c.sel.addStreamOutput, objet_sortie, genre, file.get(), &erreur);
    if (!accepte) {
      throw ErreurExecution("sortie " + std::to_string(genre) + " refusée : " + _texte(erreur));
    }
  }

  // Commit: from here on the recorder holds the new stream, even if its start never answers.
  // Only the listener's thread destroys sessions, and it is in this call: the pointer stays
  // valid until the attempt ends.
  const id pointeur_flux = flux.get();
  auto tenue = std::make_unique<SeanceMacos>(std::move(flux), sortie, file);
  SeanceMacos* const seance = tenue.get();
  d.engager(std::move(tenue));

  const Objet erreur = _attendre_fin(
      [&](void* gestionnaire) {
        envoyer<void(void*)>(c, pointeur_flux, c.sel.startCapture, gestionnaire);
      },
      delais.demarrage.load());
  if (erreur) {
    seance->abandonner();
    if (_code(erreur.get()) == REFUS) throw AutorisationRefusee();
    throw ErreurExecution("démarrage : " + _texte(erreur.get()));
  }
}

std::shared_ptr<Plateforme> plateforme() {
  static const std::shared_ptr<Plateforme> unique = std::make_shared<PlateformeMacos>();
  return unique;
}

void _demarrer(Noyau& n) {
  n._demarrer(*plateforme());
}

void _arreter(Noyau& n) noexcept {
  n._arreter();
}

}  // namespace capture_mac::macos
