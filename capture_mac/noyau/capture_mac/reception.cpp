// Packet reception: one packet of any platform, on its session's delivery thread, becomes mono
// samples at the recorder's rate in the chunk queue.

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "enregistreur.hpp"
#include "erreurs.hpp"
#include "horloge.hpp"
#include "paquets.hpp"

namespace capture_mac {

namespace {

// The buffers one packet works in, holding the stream's format and resampler as last written:
// the recorder's own, taken without waiting, or buffers of its own for a late packet of a
// stream being let go while the new stream's packet holds them.
class ZonesDuPaquet {
 public:
  ZonesDuPaquet(Noyau& n, ZonesReception& communes)
      : prises_(!communes.occupees.exchange(true, std::memory_order_acquire)),
        zones_(prises_ ? communes : a_part_.emplace()) {
    // The format first: a stream's first packet writes its resampler before it.
    n.format.rafraichir(zones_.format, zones_.vue_format);
    n.reechantillonneur.rafraichir(zones_.reechantillonneur, zones_.vue_reechantillonneur);
    // A format without its resampler may also be a start forgetting both, caught between the
    // two reads: the format, forgotten first, is then read again.
    if (zones_.format && !zones_.reechantillonneur) {
      n.format.rafraichir(zones_.format, zones_.vue_format);
    }
  }
  ~ZonesDuPaquet() {
    if (prises_) zones_.occupees.store(false, std::memory_order_release);
  }
  ZonesDuPaquet(const ZonesDuPaquet&) = delete;
  ZonesDuPaquet& operator=(const ZonesDuPaquet&) = delete;
  ZonesReception& operator*() { return zones_; }
  bool communes() const { return prises_; }

 private:
  // A flag rather than a lock: one exchange to take the zones, a plain store to give them back.
  const bool prises_;
  std::optional<ZonesReception> a_part_;
  ZonesReception& zones_;
};

// Formats compared field by field, a rate that is not a number equal to itself: a stream whose
// rate cannot be resampled keeps failing on its held format instead of building a resampler
// again at each packet.
bool meme_format(const FormatSon& a, const FormatSon& b) {
  const bool meme_taux = a.taux == b.taux || (std::isnan(a.taux) && std::isnan(b.taux));
  return meme_taux && a.canaux == b.canaux && a.bits == b.bits && a.flottant == b.flottant &&
         a.entrelace == b.entrelace;
}

}  // namespace

bool Noyau::recevoir(const OctetsPaquet& octets, std::int64_t trames,
                     const FormatSon& format_paquet) noexcept {
  bool tenu = false;
  try {
    if (trames <= 0) return false;
    ZonesDuPaquet prises(*this, zones_reception_);
    ZonesReception& zones = *prises;
    // Each packet says its format: a change (a start, or the stream's own) gets a resampler of
    // its own, and the held format follows.
    // A start that forgets the format and its resampler while a packet writes them can leave
    // the format without its resampler: built again then, unless it could not be built.
    const bool nouveau = !zones.format || !meme_format(*zones.format, format_paquet) ||
                         (!zones.reechantillonneur && !reechantillonneur_impossible.load());
    // A new format is held only once the packet's bytes are out: bytes that must be copied
    // are copied aside first, and a failed copy leaves the format for the next packet.
    bool copies = false;
    if (nouveau && !octets.en_memoire()) {
      _copier_a_part(octets, zones);
      copies = true;
    }
    if (nouveau) {
      std::shared_ptr<Reechantillonneur> r;
      try {
        r = std::make_shared<Reechantillonneur>(format_paquet.taux, taux);
      } catch (...) {
        // Held all the same, without a resampler: the stream's later packets in this format
        // fail on the missing resampler instead of each building one again.
        reechantillonneur_impossible.store(true);
        reechantillonneur.ecrire(nullptr);
        format.ecrire(format_paquet);
        tenu = true;
        throw;
      }
      reechantillonneur_impossible.store(false);
      // The resampler before the format: a packet running beside this one (a stream being
      // let go) that sees the new format then sees its resampler too, rather than taking the
      // format for one whose resampler could not be built and failing.
      reechantillonneur.ecrire(r);
      format.ecrire(format_paquet);
      // This packet goes on with what it made, even if a start forgets the format meanwhile;
      // the next packet re-reads the shared values, which these writes made newer.
      zones.format = format_paquet;
      zones.reechantillonneur = std::move(r);
    }
    tenu = true;
    if (!zones.reechantillonneur) {
      throw ErreurExecution(
          "aucun rééchantillonneur pour ce flux : il n'a pas pu être construit au premier "
          "paquet");
    }
    tampon.ajouter(
        _convertir(octets, copies, trames, *zones.format, *zones.reechantillonneur, zones));
    _paquet_traite(prises.communes());
  } catch (...) {
    _paquet_rate();
  }
  return tenu;
}

void Noyau::_paquet_traite(bool communes) noexcept {
  // Read at every packet: the clock's last tick is close enough for a freshness of 0.5 s.
  dernier_paquet.store(horloge::grossier(), std::memory_order_release);
  if (communes) {
    paquets_communs_.store(paquets_communs_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  } else {
    paquets_a_part_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!std::isnan(paquets_en_echec_depuis.load(std::memory_order_relaxed))) {
    _fin_paquets_en_echec();
  }
}

void Noyau::_paquet_rate() noexcept {
  _paquet_en_echec();
  // Only the first failure in the recorder's life is written out: a stream whose every
  // packet fails must not flood standard error from the delivery queue.
  if (!erreur_notee.exchange(true)) {
    try {
      if (!plateforme_->traces_differees()) {
        ecrire_trace_courante(std::cerr);
        return;
      }
      std::ostringstream trace;
      ecrire_trace_courante(trace);
      {
        std::lock_guard<std::mutex> garde(verrou_trace_);
        trace_gardee_ = trace.str();
      }
      trace_en_attente_.store(true, std::memory_order_release);
    } catch (...) {
      // Nothing may leave the delivery call, not even a failed diagnostic.
    }
  }
}

void Noyau::_ecrire_trace_gardee() noexcept {
  if (!trace_en_attente_.exchange(false, std::memory_order_acquire)) return;
  try {
    std::string trace;
    {
      std::lock_guard<std::mutex> garde(verrou_trace_);
      trace.swap(trace_gardee_);
    }
    std::cerr << trace << std::flush;
  } catch (...) {
    // A failed diagnostic must not reach the listener.
  }
}

void Noyau::_paquet_en_echec() noexcept {
  const double maintenant = _etat.eveille(horloge::maintenant());
  const double depuis = paquets_en_echec_depuis.load();
  if (std::isnan(depuis)) {
    paquets_en_echec_depuis.store(maintenant);
  } else if (maintenant - depuis > DUREE_PANNE) {
    // Capture is live but yields nothing: as lasting as failed starts. The permission alert,
    // which tells the user what to do, is left in place.
    const char* aucune = nullptr;
    _etat.alerte.compare_exchange_strong(aucune, textes().panne.data());
  }
}

void Noyau::_fin_paquets_en_echec() noexcept {
  const double depuis = paquets_en_echec_depuis.exchange(std::nan(""));
  // Ended already by another packet, or too short to have raised the alert.
  const double maintenant = _etat.eveille(horloge::maintenant());
  if (std::isnan(depuis) || !(maintenant - depuis > DUREE_PANNE)) return;
  try {
    // Failed starts that have lasted as long keep the alert that they raised.
    const std::optional<double> echecs = _etat.echecs_depuis.lire();
    if (echecs && maintenant - *echecs > DUREE_PANNE) return;
  } catch (...) {
    return;
  }
  // Compared by its text, then exchanged only if still that very pointer: an alert set
  // meanwhile stays.
  const char* actuelle = _etat.alerte.load();
  if (actuelle && std::string_view(actuelle) == textes().panne) {
    _etat.alerte.compare_exchange_strong(actuelle, nullptr);
  }
}

}  // namespace capture_mac
