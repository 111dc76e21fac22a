#include "capture_mac/macos/flux.hpp"

#include <memory>
#include <string>
#include <utility>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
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

void _demarrer(Noyau& n) {
  const Cadre& c = charger();
  _arreter(n);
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

  std::shared_ptr<Noyau> partage = n.weak_from_this().lock();
  if (!partage) throw ErreurExecution("enregistreur sans référence partagée : rien à relier");

  // Declared in this order so that, on failure, the stream goes before its queue and its output
  // object: the platform holds its delegate weakly, and may do so with its outputs.
  std::shared_ptr<void> sortie = nouvelle_sortie();
  std::shared_ptr<void> file;
  Objet flux;

  const id objet_sortie = static_cast<id>(sortie.get());
  // A mark left by an earlier stream must not be taken for this one's stop.
  n.arret_de.store(nullptr);
  lier(objet_sortie, std::move(partage));
  const Objet configuration = _configuration(n.taux);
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
  n.modules.store(&c.coremedia, std::memory_order_release);
  n.format.ecrire(std::nullopt);
  n.reechantillonneur.ecrire(nullptr);
  n.tampon.vider();
  // The stream handle keeps the output object and the queue until the stream itself is gone.
  const id pointeur_flux = flux.get();
  n.flux = std::shared_ptr<void>(flux.lacher(), [sortie, file](void* p) {
    Objet::relacher(static_cast<id>(p));
  });
  n.sortie = sortie;
  n.file = file;
  n.debut_flux.store(horloge::maintenant());

  const Objet erreur = _attendre_fin(
      [&](void* gestionnaire) {
        envoyer<void(void*)>(c, pointeur_flux, c.sel.startCapture, gestionnaire);
      },
      delais.demarrage.load());
  if (erreur) {
    const std::shared_ptr<void> ecarte = std::exchange(n.flux, nullptr);
    delier(objet_sortie);
    if (_code(erreur.get()) == REFUS) throw AutorisationRefusee();
    throw ErreurExecution("démarrage : " + _texte(erreur.get()));
  }

  n.dernier_paquet.store(0.0);
  // The stream's stop may have been reported before this answer: it wins. Set first and checked
  // after, so that a stop marked after the check also clears `vivant` after this store.
  n.vivant.store(true);
  if (n.arret_de.load() == objet_sortie) n.vivant.store(false);
}

void _arreter(Noyau& n) noexcept {
  std::shared_ptr<void> pris = std::exchange(n.flux, nullptr);
  n.vivant.store(false);
  if (n.sortie) delier(static_cast<id>(n.sortie.get()));
  if (!pris) return;
  // A stream exists, so the frameworks are loaded.
  const Cadre& c = *cadre_charge();
  Bassin bassin;
  try {
    (void)_attendre_fin(
        [&](void* gestionnaire) {
          envoyer<void(void*)>(c, pris.get(), c.sel.stopCapture, gestionnaire);
        },
        delais.arret.load());
  } catch (...) {
    // Stopping swallows every failure: the stream is let go either way.
  }
  pris.reset();
}

std::optional<double> PlateformeMacos::derniere_livraison(const Noyau& n) const noexcept {
  // Each start makes its own output object, so what it tells is the stream held's alone.
  if (!n.sortie) return 0.0;
  return macos::derniere_livraison(static_cast<id>(n.sortie.get()));
}

}  // namespace capture_mac::macos
