#include "sck/flux.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include "sck/taches.hpp"

extern "C" {
void dispatch_async_f(dispatch_queue_t queue, void* context, void (*work)(void*));
void dispatch_retain(void* object);
void dispatch_release(void* object);
}

namespace doublure::sck {

struct Sortie {
  NSInteger type;
  objc::Faible objet;
  dispatch_queue_t file;  // retained; null: the stream's own
  Sortie(id o, NSInteger t, dispatch_queue_t f) : type(t), objet(o), file(f) {
    if (file) dispatch_retain(file);
  }
  ~Sortie() {
    if (file) dispatch_release(file);
  }
};

struct Moteur::Livraison {
  std::shared_ptr<Moteur> moteur;
  std::shared_ptr<Sortie> sortie;
  CMSampleBufferRef paquet;  // +1, released once the output has returned
  unsigned long tour;
};

namespace {

using Horloge = std::chrono::steady_clock;

struct Registre {
  std::mutex verrou;
  std::vector<std::weak_ptr<Moteur>> moteurs;
};

Registre& registre() {
  static auto* r = new Registre();
  return *r;
}

SEL sel_paquet() {
  static SEL s = sel_registerName("stream:didOutputSampleBuffer:ofType:");
  return s;
}

// The format a new stream delivers: the configuration's rate and channels in float32, channels
// one after another, unless a test imposed another. As the platform documents for the
// configuration, only 8, 16, 24 and 48 kHz are kept (any other rate gives 48 kHz), and only 1
// or 2 channels (any other count gives 2).
FormatLivre format_livre(const Configuration& c, const FormatImpose& f) {
  const bool taux_pris = c.taux == 8000 || c.taux == 16000 || c.taux == 24000 || c.taux == 48000;
  const bool canaux_pris = c.canaux == 1 || c.canaux == 2;
  FormatLivre r{taux_pris ? static_cast<double>(c.taux) : 48000.0,
                canaux_pris ? static_cast<int>(c.canaux) : 2, false, TypeEchantillon::f32};
  if (f.actif) {
    if (f.taux > 0) r.taux = f.taux;
    if (f.canaux > 0) r.canaux = std::clamp(f.canaux, 1, 8);
    r.entrelace = f.entrelace;
    r.type = f.type;
  }
  return r;
}

Horloge::time_point apres(Horloge::time_point t0, double secondes) {
  return t0 +
         std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(secondes));
}

void noter_fil(std::atomic<long>& fil) {
  fil.store(doublure_fil_courant());
}

// The kinds of output that every stream has stopped feeding (doublure_gel bits).
std::atomic<int> gel{0};
// Seconds between screen frames imposed on streams started from now on; 0: as configured.
std::atomic<double> cadence_images{0.0};

bool gele(NSInteger type) {
  const int bit = type == 1 ? DOUBLURE_GEL_SON : DOUBLURE_GEL_IMAGES;
  return (gel.load(std::memory_order_relaxed) & bit) != 0;
}

}  // namespace

Moteur::Moteur(const Configuration& config) : config_(config) {}

Moteur::~Moteur() {
  if (file_propre_) dispatch_release(file_propre_);
}

std::shared_ptr<Moteur> Moteur::creer(id flux, id delegue, const Configuration& config) {
  std::shared_ptr<Moteur> m(new Moteur(config));
  m->flux_.stocker(flux);
  m->delegue_.stocker(delegue);
  auto& r = registre();
  std::lock_guard<std::mutex> g(r.verrou);
  std::erase_if(r.moteurs, [](const std::weak_ptr<Moteur>& w) { return w.expired(); });
  r.moteurs.push_back(m);
  return m;
}

std::vector<std::shared_ptr<Moteur>> Moteur::tous() {
  auto& r = registre();
  std::lock_guard<std::mutex> g(r.verrou);
  std::vector<std::shared_ptr<Moteur>> v;
  for (auto& w : r.moteurs) {
    if (auto m = w.lock()) v.push_back(std::move(m));
  }
  return v;
}

void Moteur::ajouter_sortie(id objet, NSInteger type, dispatch_queue_t file) {
  auto s = std::make_shared<Sortie>(objet, type, file);
  std::lock_guard<std::mutex> g(verrou_);
  sorties_.push_back(std::move(s));
}

bool Moteur::retirer_sortie(id objet, NSInteger type) {
  std::lock_guard<std::mutex> g(verrou_);
  auto it = std::find_if(sorties_.begin(), sorties_.end(), [&](const std::shared_ptr<Sortie>& s) {
    return s->type == type && s->objet.charger().get() == objet;
  });
  if (it == sorties_.end()) return false;
  sorties_.erase(it);
  return true;
}

bool Moteur::encore_sortie(const Sortie* s) {
  std::lock_guard<std::mutex> g(verrou_);
  return std::any_of(sorties_.begin(), sorties_.end(),
                     [&](const std::shared_ptr<Sortie>& x) { return x.get() == s; });
}

bool Moteur::quitter_vie() {
  if (etat_ != Etat::vivant) return false;
  compter(DOUBLURE_SCK_FLUX_VIVANTS, -1);
  return true;
}

void Moteur::demarrer(const void* gestionnaire) {
  compter(DOUBLURE_SCK_DEMARRAGES);
  const Script script = lire_script();
  const bool permis = autorisation_donnee();
  bool deja;
  unsigned long tour;
  {
    std::lock_guard<std::mutex> g(verrou_);
    deja = etat_ != Etat::arrete;
    if (!deja) {
      etat_ = Etat::demarrage;
      rendus_ = 0;
    }
    tour = deja ? tour_ : ++tour_;
  }
  auto copie = std::make_shared<blocs::Copie>(gestionnaire);
  auto moi = shared_from_this();
  planifier(script.delais[DOUBLURE_SCK_DEMARRAGE], [moi, copie, script, permis, deja, tour] {
    objc::Ref erreur;
    if (deja) {
      erreur = objc::Ref(creer_erreur_sck(DEJA_DEMARRE));
    } else {
      if (script.erreurs[DOUBLURE_SCK_DEMARRAGE].active) {
        erreur = objc::Ref(creer_erreur_scriptee(script.erreurs[DOUBLURE_SCK_DEMARRAGE]));
      } else if (!permis) {
        erreur = objc::Ref(creer_erreur_sck(REFUS));
      }
      bool lancer = false;
      {
        std::lock_guard<std::mutex> g(moi->verrou_);
        if (moi->tour_ != tour) {
          // Stopped before it could start.
          if (!erreur) erreur = objc::Ref(creer_erreur_sck(ECHEC_DEMARRAGE));
        } else if (erreur) {
          moi->etat_ = Etat::arrete;
        } else {
          moi->etat_ = Etat::vivant;
          compter(DOUBLURE_SCK_FLUX_VIVANTS);
          lancer = true;
        }
      }
      if (lancer) {
        {
          std::lock_guard<std::mutex> g(moi->verrou_source_);
          moi->format_ = format_livre(moi->config_, script.format);
          moi->trames_ = std::lround(std::clamp(moi->format_.taux * script.duree_paquet, 1.0,
                                                static_cast<double>(TRAMES_PAR_PAQUET_MAXIMALES)));
          moi->source_ = creer_source(script.son);
        }
        // Packets may come before the handler has run, as on the platform.
        lancer_fil([moi, tour] { moi->produire(tour); });
        if (const long n = script.reponse_apres_paquets; n > 0) {
          std::unique_lock<std::mutex> l(moi->verrou_);
          moi->attendus_ = n;
          moi->reveil_.wait(l, [&] { return moi->tour_ != tour || moi->rendus_ >= n; });
          moi->attendus_ = 0;
          // Dropped as a reset drops what still waits; released on this thread.
          if (moi->abandon_ == tour) return;
        }
      }
    }
    noter_fil(compteurs().fils[DOUBLURE_SCK_DEMARRAGE]);
    compter(DOUBLURE_SCK_REPONSES);
    copie->appeler(erreur.get());
  });
}

void Moteur::arreter(const void* gestionnaire) {
  compter(DOUBLURE_SCK_ARRETS);
  const Script script = lire_script();
  bool etait_arrete;
  bool etait_vivant = false;
  {
    std::lock_guard<std::mutex> g(verrou_);
    etait_arrete = etat_ == Etat::arrete;
    if (!etait_arrete) {
      etait_vivant = quitter_vie();
      etat_ = Etat::arrete;
      ++tour_;
      reveil_.notify_all();
    }
  }
  auto moi = shared_from_this();
  if (etait_vivant && script.tardif >= 0 && config_.capture_son) {
    planifier(script.tardif, [moi] { moi->paquet_tardif(); });
  }
  auto copie = std::make_shared<blocs::Copie>(gestionnaire);
  const ErreurScriptee scriptee = script.erreurs[DOUBLURE_SCK_ARRET];
  planifier(script.delais[DOUBLURE_SCK_ARRET], [copie, scriptee, etait_arrete] {
    objc::Ref erreur;
    if (scriptee.active) {
      erreur = objc::Ref(creer_erreur_scriptee(scriptee));
    } else if (etait_arrete) {
      erreur = objc::Ref(creer_erreur_sck(PAS_DEMARRE));
    }
    noter_fil(compteurs().fils[DOUBLURE_SCK_ARRET]);
    compter(DOUBLURE_SCK_REPONSES);
    copie->appeler(erreur.get());
  });
}

void Moteur::abandonner() {
  std::lock_guard<std::mutex> g(verrou_);
  quitter_vie();
  etat_ = Etat::arrete;
  abandon_ = tour_;
  ++tour_;
  reveil_.notify_all();
}

bool Moteur::arret_systeme(const ErreurScriptee& e) {
  {
    std::lock_guard<std::mutex> g(verrou_);
    if (!quitter_vie()) return false;
    etat_ = Etat::arrete;
    ++tour_;
    reveil_.notify_all();
  }
  auto moi = shared_from_this();
  lancer_fil([moi, e] {
    static SEL sel = sel_registerName("stream:didStopWithError:");
    objc::Ref delegue = moi->delegue_.charger();
    objc::Ref flux = moi->flux_.charger();
    if (!delegue || !flux || !class_respondsToSelector(object_getClass(delegue.get()), sel)) {
      return;
    }
    objc::Ref erreur;
    if (e.active) erreur = objc::Ref(creer_erreur_scriptee(e));
    noter_fil(compteurs().fil_notification);
    compter(DOUBLURE_SCK_NOTIFICATIONS);
    objc::envoyer<void>(delegue.get(), sel, flux.get(), erreur.get());
  });
  return true;
}

void Moteur::produire(unsigned long tour) {
  FormatLivre format;
  long trames;
  std::shared_ptr<Source> source;  // this start's, even if a later start makes another
  {
    std::lock_guard<std::mutex> g(verrou_source_);
    format = format_;
    trames = trames_;
    source = source_;
  }
  const bool son = config_.capture_son;
  const double duree = static_cast<double>(trames) / format.taux;
  const CMTime& i = config_.intervalle;
  double intervalle =
      i.timescale > 0 && i.value > 0 ? static_cast<double>(i.value) / i.timescale : 1.0 / 60.0;
  if (const double imposee = cadence_images.load(); imposee > 0.0) intervalle = imposee;
  std::vector<float> echantillons(static_cast<std::size_t>(trames) * format.canaux);
  const auto t0 = Horloge::now();
  long long k_son = 0;    // packets delivered
  long long k_image = 0;  // frames delivered; the first one at once
  for (;;) {
    auto prochain = apres(t0, static_cast<double>(k_image) * intervalle);
    if (son) prochain = std::min(prochain, apres(t0, static_cast<double>(k_son + 1) * duree));
    {
      std::unique_lock<std::mutex> l(verrou_);
      reveil_.wait_until(l, prochain, [&] { return tour_ != tour; });
      if (tour_ != tour) return;
    }
    const double ecoule = std::chrono::duration<double>(Horloge::now() - t0).count();
    // More than a second behind (a paused process): skip ahead, as the platform drops.
    if (ecoule - static_cast<double>(k_son + 1) * duree > 1.0) {
      k_son = static_cast<long long>(ecoule / duree) - 1;
    }
    if (ecoule - static_cast<double>(k_image) * intervalle > 1.0) {
      k_image = static_cast<long long>(ecoule / intervalle);
    }
    // A stop or a reset ends a round of packets too, however long it is.
    while (son && static_cast<double>(k_son + 1) * duree <= ecoule) {
      {
        std::lock_guard<std::mutex> g(verrou_source_);  // a late packet may read it too
        source->remplir(echantillons.data(), trames, format.canaux, format.taux);
      }
      if (!livrer(
              1, [&] { return creer_paquet_audio(format, echantillons.data(), trames); }, tour,
              false)) {
        return;
      }
      ++k_son;
    }
    while (static_cast<double>(k_image) * intervalle <= ecoule) {
      if (!livrer(
              0, [] { return creer_paquet_image(); }, tour, false)) {
        return;
      }
      ++k_image;
    }
  }
}

void Moteur::paquet_tardif() {
  std::vector<float> echantillons;
  FormatLivre format;
  long trames;
  {
    std::lock_guard<std::mutex> g(verrou_source_);
    if (!source_) return;
    format = format_;
    trames = trames_;
    echantillons.resize(static_cast<std::size_t>(trames) * format.canaux);
    source_->remplir(echantillons.data(), trames, format.canaux, format.taux);
  }
  livrer(
      1, [&] { return creer_paquet_audio(format, echantillons.data(), trames); }, 0, true);
}

bool Moteur::livrer(NSInteger type, const std::function<CMSampleBufferRef()>& fabriquer,
                    unsigned long tour, bool meme_arrete) {
  std::vector<Livraison*> ici;
  {
    // Handed to the queues under the lock: once a stop has taken it, nothing of the turn it
    // ended reaches a queue any more, nor anything of a kind frozen since.
    std::lock_guard<std::mutex> g(verrou_);
    if (!meme_arrete && tour_ != tour) return false;
    // A frozen stream stays live and says nothing: what it would deliver is simply not made.
    if (gele(type)) return true;
    // The platform sends audio only to a stream that has a screen output too.
    if (type == 1 && std::none_of(sorties_.begin(), sorties_.end(),
                                  [](const std::shared_ptr<Sortie>& s) { return s->type == 0; })) {
      compter(DOUBLURE_SCK_PAQUETS_PERDUS);
      if (plainte_ != tour_) {
        plainte_ = tour_;
        std::fprintf(stderr, "SCStream: stream output NOT found. Dropping frame\n");
      }
      return true;
    }
    for (auto& s : sorties_) {
      if (s->type != type) continue;
      if (!s->file && !file_propre_ && !sans_file_propre_) {
        file_propre_ = creer_file("com.apple.screencapturekit.sortie");
        sans_file_propre_ = !file_propre_;
      }
      CMSampleBufferRef paquet = fabriquer();
      if (!paquet) continue;
      auto* l = new Livraison{shared_from_this(), s, paquet, tour};
      dispatch_queue_t file = s->file ? s->file : file_propre_;
      if (file) {
        dispatch_async_f(file, l, &Moteur::a_livrer);
      } else {
        ici.push_back(l);
      }
    }
  }
  // No queue could be made: this thread is the stream's only one anyway.
  for (Livraison* l : ici) a_livrer(l);
  return true;
}

void Moteur::paquet_rendu(unsigned long tour) {
  std::lock_guard<std::mutex> g(verrou_);
  if (tour != tour_) return;
  ++rendus_;
  // Only a waiting handler is woken, not the producer at every packet.
  if (rendus_ == attendus_) reveil_.notify_all();
}

void Moteur::franchir() {
  std::lock_guard<std::mutex> g(verrou_);
}

// On the output's queue. No pool of the platform's around the output's method: on a queue of
// the client's the client brings its own (what the stream itself does here autoreleases
// nothing), on the stream's own queue each item has one, and the stream's thread has one.
void Moteur::a_livrer(void* p) {
  std::unique_ptr<Livraison> l(static_cast<Livraison*>(p));
  {
    objc::Ref sortie = l->sortie->objet.charger();
    objc::Ref flux = l->moteur->flux_.charger();
    if (sortie && flux && l->moteur->encore_sortie(l->sortie.get()) &&
        class_respondsToSelector(object_getClass(sortie.get()), sel_paquet())) {
      compter(l->sortie->type == 1 ? DOUBLURE_SCK_PAQUETS_AUDIO : DOUBLURE_SCK_IMAGES);
      objc::envoyer<void>(sortie.get(), sel_paquet(), flux.get(), l->paquet, l->sortie->type);
      if (l->sortie->type == 1) l->moteur->paquet_rendu(l->tour);
    }
  }
  liberer_cf(l->paquet);
}

}  // namespace doublure::sck

extern "C" void doublure_sck_geler(int genres) {
  doublure::sck::gel.store(genres & (DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES));
  // A delivery that read the old setting is on its queues once each stream's lock is free.
  for (auto& m : doublure::sck::Moteur::tous()) m->franchir();
}

extern "C" void doublure_sck_cadence_images(double secondes) {
  doublure::sck::cadence_images.store(std::isfinite(secondes) && secondes > 0.0 ? secondes : 0.0);
}
