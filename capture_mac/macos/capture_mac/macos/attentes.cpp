#include "capture_mac/macos/attentes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "capture_mac/arithmetique.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/blocs.hpp"

namespace capture_mac::macos {

Delais delais;

namespace {

// A one-shot event that carries a result. The handler stores the result and sets the event in
// one step; the first answer counts. The waiter takes the result only after it saw it set.
template <class Resultat>
class Evenement {
 public:
  // True when the event was set within `delai` seconds.
  bool attendre(double delai) {
    const double borne = borne_attente(delai);
    std::unique_lock<std::mutex> garde(verrou_);
    return condition_.wait_for(garde, std::chrono::duration<double>(borne), [&] { return fait_; });
  }
  Resultat prendre() {
    std::lock_guard<std::mutex> garde(verrou_);
    return std::move(resultat_);
  }

 protected:
  // A later answer's result is dropped after the lock is let go: releasing it calls the runtime.
  void poser(Resultat resultat) noexcept {
    std::lock_guard<std::mutex> garde(verrou_);
    if (fait_) return;
    resultat_ = std::move(resultat);
    fait_ = true;
    condition_.notify_all();
  }

 private:
  std::mutex verrou_;
  std::condition_variable condition_;
  bool fait_ = false;
  Resultat resultat_;
};

// What the handler receives is released after it returns: both keep their own references.
class AttenteContenu : public Evenement<Contenu> {
 public:
  static constexpr const char* SIGNATURE = "v24@?0@8@16";
  void terminer(id contenu, id erreur) noexcept {
    poser({Objet::retenir(contenu), Objet::retenir(erreur)});
  }
};

class AttenteFin : public Evenement<Objet> {
 public:
  static constexpr const char* SIGNATURE = "v16@?0@8";
  void terminer(id erreur) noexcept { poser(Objet::retenir(erreur)); }
};

}  // namespace

Contenu _attendre_contenu(double delai) {
  const Cadre& c = charger();
  auto etat = std::make_shared<AttenteContenu>();
  {
    Bassin bassin;
    LitteralBloc<AttenteContenu, id, id> gestionnaire(c, etat);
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
    LitteralBloc<AttenteFin, id> gestionnaire(c, etat);
    lancer(gestionnaire.pointeur());
  }
  if (!etat->attendre(delai)) throw DelaiDepasse("macOS ne répond pas");
  return etat->prendre();
}

}  // namespace capture_mac::macos
