// Packet reception: one CoreMedia audio packet, on the stream's delivery queue, becomes mono
// samples at the recorder's rate in the chunk queue.

#include <iostream>
#include <memory>
#include <optional>

#include "enregistreur.hpp"
#include "erreurs.hpp"
#include "horloge.hpp"
#include "paquets.hpp"

namespace capture_mac {

void Noyau::_recevoir(CMSampleBufferRef paquet) noexcept {
  try {
    const ModulesCoreMedia* liaison = modules.load(std::memory_order_acquire);
    if (!liaison) throw ErreurExecution("aucune liaison CoreMedia pour lire le paquet audio");
    const ModulesCoreMedia& cm = *liaison;

    const std::int64_t n =
        _fonction(cm.CMSampleBufferGetNumSamples, "CMSampleBufferGetNumSamples")(paquet);
    const CMBlockBufferRef bloc =
        _fonction(cm.CMSampleBufferGetDataBuffer, "CMSampleBufferGetDataBuffer")(paquet);
    if (n <= 0 || !bloc) return;
    const std::size_t longueur =
        _fonction(cm.CMBlockBufferGetDataLength, "CMBlockBufferGetDataLength")(bloc);
    // The packet's memory is valid only during this call: everything below works on the copy.
    const std::vector<std::byte> donnees = _copier(cm, bloc, longueur);

    // The stream's format is read from its first packet and held until the next start.
    std::optional<FormatSon> format_flux = format.lire();
    if (!format_flux) {
      format_flux = _format(cm, paquet, n, longueur, taux);
      format.ecrire(format_flux);
      reechantillonneur.ecrire(std::make_shared<Reechantillonneur>(format_flux->taux, taux));
    }

    const std::shared_ptr<Reechantillonneur> r = reechantillonneur.lire();
    if (!r) {
      throw ErreurExecution(
          "aucun rééchantillonneur pour ce flux : il n'a pas pu être construit au premier "
          "paquet");
    }
    tampon.ajouter(r->traiter(en_mono(donnees, n, *format_flux)));

    dernier_paquet.store(horloge::maintenant());
    paquets.fetch_add(1);
  } catch (...) {
    // Only the first failure in the recorder's life is written out: a stream whose every
    // packet fails must not flood standard error from the delivery queue.
    if (!erreur_notee.exchange(true)) {
      try {
        ecrire_trace_courante(std::cerr);
      } catch (...) {
        // Nothing may leave the delivery call, not even a failed diagnostic.
      }
    }
  }
}

}  // namespace capture_mac
