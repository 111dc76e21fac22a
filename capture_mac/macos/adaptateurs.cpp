#include "capture_mac/macos/adaptateurs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/blocs.hpp"

namespace capture_mac::macos {

Delais delais;

namespace {

// A one-shot event. The handler stores its result and then sets it; the waiter reads the result
// only after it saw it set.
class Evenement {
 public:
  // True when the event was set within `delai` seconds.
  bool attendre(double delai) {
    // Beyond a day the limit means "no limit" for our purposes, and the clock cannot overflow.
    const double borne = std::isnan(delai) ? 0.0 : std::clamp(delai, 0.0, 86400.0);
    std::unique_lock<std::mutex> garde(verrou_);
    return condition_.wait_for(garde, std::chrono::duration<double>(borne), [&] { return fait_; });
  }

 protected:
  std::mutex verrou_;
  std::condition_variable condition_;
  bool fait_ = false;
};

class AttenteContenu : public Evenement {
 public:
  static constexpr const char* SIGNATURE = "v24@?0@8@16";

  void terminer(id contenu, id erreur) noexcept {
    // What the handler receives is released after it returns: keep our own references.
    Objet c = Objet::retenir(contenu);
    Objet e = Objet::retenir(erreur);
    std::lock_guard<std::mutex> garde(verrou_);
    if (fait_) return;
    resultat_ = {std::move(c), std::move(e)};
    fait_ = true;
    condition_.notify_all();
  }
  Contenu prendre() {
    std::lock_guard<std::mutex> garde(verrou_);
    return std::move(resultat_);
  }

 private:
  Contenu resultat_;
};

class AttenteFin : public Evenement {
 public:
  static constexpr const char* SIGNATURE = "v16@?0@8";

  void terminer(id erreur) noexcept {
    Objet e = Objet::retenir(erreur);
    std::lock_guard<std::mutex> garde(verrou_);
    if (fait_) return;
    erreur_ = std::move(e);
    fait_ = true;
    condition_.notify_all();
  }
  Objet prendre() {
    std::lock_guard<std::mutex> garde(verrou_);
    return std::move(erreur_);
  }

 private:
  Objet erreur_;
};

std::optional<std::string> chaine(const Cadre& c, id texte) {
  if (!texte) return std::nullopt;
  const char* octets = envoyer<const char*()>(c, texte, c.sel.UTF8String);
  if (!octets) return std::nullopt;
  return std::string(octets);
}

bool est_erreur(const Cadre& c, id objet) {
  return envoyer<BOOL(Class)>(c, objet, c.sel.isKindOfClass, c.cls.NSError) != NO;
}

}  // namespace

Objet _configuration(double taux) {
  // Truncated as the platform takes it; only what no NSInteger can hold is refused.
  if (!std::isfinite(taux) || taux < 0.0 || taux > 1e9) {
    std::ostringstream message;
    message << "fréquence invalide pour la configuration du flux : " << taux;
    throw ValeurInvalide(message.str());
  }
  const Cadre& c = charger();
  Bassin bassin;
  Objet configuration = nouveau(c, c.cls.SCStreamConfiguration);
  if (!configuration) throw ErreurExecution("ScreenCaptureKit ne crée pas de configuration de flux");
  const id k = configuration.get();
  const Selecteurs& s = c.sel;
  envoyer<void(BOOL)>(c, k, s.setCapturesAudio, YES);
  envoyer<void(NSInteger)>(c, k, s.setSampleRate, static_cast<NSInteger>(taux));
  envoyer<void(NSInteger)>(c, k, s.setChannelCount, 1);
  envoyer<void(BOOL)>(c, k, s.setExcludesCurrentProcessAudio, YES);
  envoyer<void(std::size_t)>(c, k, s.setWidth, 2);
  envoyer<void(std::size_t)>(c, k, s.setHeight, 2);
  envoyer<void(CMTime)>(c, k, s.setMinimumFrameInterval, c.coremedia.CMTimeMake(1, 1));
  envoyer<void(BOOL)>(c, k, s.setShowsCursor, NO);
  return configuration;
}

std::shared_ptr<void> _file_dispatch() noexcept {
  try {
    const Cadre& c = charger();
    dispatch_queue_t file = c.dispatch_queue_create(ETIQUETTE_FILE, nullptr);
    if (!file) return {};
    return std::shared_ptr<void>(file, [](void* f) { cadre_charge()->dispatch_release(f); });
  } catch (...) {
    return {};
  }
}

std::optional<std::int64_t> _code(id erreur) noexcept {
  if (!erreur) return std::nullopt;
  try {
    const Cadre& c = charger();
    Bassin bassin;
    if (!est_erreur(c, erreur)) return std::nullopt;
    return static_cast<std::int64_t>(envoyer<NSInteger()>(c, erreur, c.sel.code));
  } catch (...) {
    return std::nullopt;
  }
}

std::string _texte(id erreur) {
  if (!erreur) return TEXTE_SANS_ERREUR;
  const Cadre& c = charger();
  Bassin bassin;
  if (est_erreur(c, erreur)) {
    const std::optional<std::string> domaine = chaine(c, envoyer<id()>(c, erreur, c.sel.domain));
    const std::optional<std::string> description =
        chaine(c, envoyer<id()>(c, erreur, c.sel.localizedDescription));
    if (domaine && description) {
      const NSInteger code = envoyer<NSInteger()>(c, erreur, c.sel.code);
      return *domaine + " " + std::to_string(code) + " : " + *description;
    }
  }
  const std::optional<std::string> propre = chaine(c, envoyer<id()>(c, erreur, c.sel.description));
  return propre ? *propre : "(objet sans description)";
}

Contenu _attendre_contenu(double delai) {
  const Cadre& c = charger();
  auto etat = std::make_shared<AttenteContenu>();
  {
    Bassin bassin;
    Bloc<AttenteContenu, id, id> gestionnaire(c, etat);
    envoyer<void(BOOL, BOOL, void*)>(c, c.cls.SCShareableContent, c.sel.getShareableContent, NO,
                                     YES, gestionnaire.pointeur());
  }
  if (!etat->attendre(delai)) throw DelaiDepasse("macOS ne donne pas la liste des écrans");
  return etat->prendre();
}

Objet _attendre_fin(const std::function<void(void* gestionnaire)>& lancer, double delai) {
  const Cadre& c = charger();
  auto etat = std::make_shared<AttenteFin>();
  {
    Bassin bassin;
    Bloc<AttenteFin, id> gestionnaire(c, etat);
    lancer(gestionnaire.pointeur());
  }
  if (!etat->attendre(delai)) throw DelaiDepasse("macOS ne répond pas");
  return etat->prendre();
}

}  // namespace capture_mac::macos
