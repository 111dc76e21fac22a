// ScreenCaptureKit's classes: shareable content, display, content filter, stream configuration
// and stream, as a binding reaches them through message sends.

#include <memory>

#include "objc/foundation.hpp"
#include "sck/flux.hpp"
#include "sck/sck.hpp"
#include "sck/taches.hpp"

namespace doublure::sck {
namespace {

using objc::assurer_donnees;
using objc::AvecDonnees;
using objc::donnees_de;
using objc::imp;
using objc::Ref;

#if defined(__aarch64__)
#define DOUBLURE_BOOL "B"
#else
#define DOUBLURE_BOOL "c"
#endif

Class SCShareableContent_ = nullptr;
Class SCDisplay_ = nullptr;
Class SCContentFilter_ = nullptr;

template <class T>
void detruire(id self, SEL) {
  objc::liberer_donnees<T>(self);
  object_dispose(self);
}

// ---- SCDisplay ----

struct Ecran {
  std::uint32_t numero = 0;
  NSInteger largeur = 0;
  NSInteger hauteur = 0;
};

std::uint32_t ecran_displayID(id self, SEL) {
  return assurer_donnees<Ecran>(self).numero;
}
NSInteger ecran_width(id self, SEL) {
  return assurer_donnees<Ecran>(self).largeur;
}
NSInteger ecran_height(id self, SEL) {
  return assurer_donnees<Ecran>(self).hauteur;
}

// ---- SCShareableContent ----

struct Contenu {
  Ref ecrans;  // an NSArray, or nil
  Ref fenetres;
  Ref applications;
};

// Atomic properties: their getters hand out autoreleased objects.
id contenu_displays(id self, SEL) {
  return objc::rendre(assurer_donnees<Contenu>(self).ecrans.get());
}
id contenu_windows(id self, SEL) {
  return objc::rendre(assurer_donnees<Contenu>(self).fenetres.get());
}
id contenu_applications(id self, SEL) {
  return objc::rendre(assurer_donnees<Contenu>(self).applications.get());
}

// A content (+1) as scripted: `ecrans` displays, or a nil list.
id creer_contenu(bool avec_liste, int ecrans) {
  id contenu = objc::allouer(SCShareableContent_);
  auto& c = assurer_donnees<Contenu>(contenu);
  if (avec_liste) {
    std::vector<id> liste;
    for (int i = 0; i < ecrans; ++i) {
      id e = objc::allouer(SCDisplay_);
      auto& d = assurer_donnees<Ecran>(e);
      d.numero = static_cast<std::uint32_t>(i + 1);
      d.largeur = i == 0 ? 1920 : 1280;
      d.hauteur = i == 0 ? 1080 : 800;
      liste.push_back(e);
    }
    c.ecrans = Ref(objc::creer_tableau(liste));
    for (id e : liste) objc::relacher(e);
  }
  c.fenetres = Ref(objc::creer_tableau({}));
  c.applications = Ref(objc::creer_tableau({}));
  return contenu;
}

void contenu_demander(id, SEL, BOOL, BOOL, const void* gestionnaire) {
  compter(DOUBLURE_SCK_REQUETES_CONTENU);
  const Script script = lire_script();
  const bool permis = autorisation_donnee();
  auto copie = std::make_shared<blocs::Copie>(gestionnaire);
  planifier(script.delais[DOUBLURE_SCK_CONTENU], [copie, script, permis] {
    Ref contenu;
    Ref erreur;
    if (script.erreurs[DOUBLURE_SCK_CONTENU].active) {
      erreur = Ref(creer_erreur_scriptee(script.erreurs[DOUBLURE_SCK_CONTENU]));
    } else if (!permis) {
      erreur = Ref(creer_erreur_sck(REFUS));
    } else if (script.contenu != DOUBLURE_CONTENU_AUCUN) {
      contenu = Ref(creer_contenu(script.contenu == DOUBLURE_CONTENU_ECRANS, script.ecrans));
    }
    compteurs().fils[DOUBLURE_SCK_CONTENU].store(doublure_fil_courant());
    compter(DOUBLURE_SCK_REPONSES);
    copie->appeler(contenu.get(), erreur.get());
    // Both go when the handler returns: whoever keeps one must have retained it.
  });
}

void contenu_demander_simple(id self, SEL, const void* gestionnaire) {
  contenu_demander(self, nullptr, false, true, gestionnaire);
}

// ---- SCContentFilter ----

struct Filtre {
  Ref ecran;
  Ref fenetres;
};

id filtre_init(id self, SEL, id ecran, id fenetres) {
  auto& f = assurer_donnees<Filtre>(self);
  f.ecran = Ref::retenu(ecran);
  f.fenetres = Ref::retenu(fenetres);
  return self;
}

// ---- SCStreamConfiguration ----

Configuration& config(id self) {
  return assurer_donnees<Configuration>(self);
}

id config_init(id self, SEL) {
  config(self);
  return self;
}
BOOL config_capturesAudio(id self, SEL) {
  return config(self).capture_son;
}
bool reglage_ignore(doublure_reglage r) {
  return (compteurs().reglages_ignores.load() & r) != 0;
}
void config_setCapturesAudio(id self, SEL, BOOL v) {
  if (!reglage_ignore(DOUBLURE_REGLAGE_SON)) config(self).capture_son = v;
}
NSInteger config_sampleRate(id self, SEL) {
  return config(self).taux;
}
void config_setSampleRate(id self, SEL, NSInteger v) {
  if (!reglage_ignore(DOUBLURE_REGLAGE_TAUX)) config(self).taux = v;
}
NSInteger config_channelCount(id self, SEL) {
  return config(self).canaux;
}
void config_setChannelCount(id self, SEL, NSInteger v) {
  if (!reglage_ignore(DOUBLURE_REGLAGE_CANAUX)) config(self).canaux = v;
}
BOOL config_excludes(id self, SEL) {
  return config(self).sans_ce_processus;
}
void config_setExcludes(id self, SEL, BOOL v) {
  config(self).sans_ce_processus = v;
}
std::size_t config_width(id self, SEL) {
  return config(self).largeur;
}
void config_setWidth(id self, SEL, std::size_t v) {
  config(self).largeur = v;
}
std::size_t config_height(id self, SEL) {
  return config(self).hauteur;
}
void config_setHeight(id self, SEL, std::size_t v) {
  config(self).hauteur = v;
}
CMTime config_minimumFrameInterval(id self, SEL) {
  return config(self).intervalle;
}
void config_setMinimumFrameInterval(id self, SEL, CMTime v) {
  config(self).intervalle = v;
}
BOOL config_showsCursor(id self, SEL) {
  return config(self).curseur;
}
void config_setShowsCursor(id self, SEL, BOOL v) {
  config(self).curseur = v;
}

// ---- SCStream ----

struct Flux {
  std::shared_ptr<Moteur> moteur;
  Ref filtre;
};

Class SCStreamConfiguration_ = nullptr;

// What the filter of a new stream holds, for the controls.
void noter_filtre(id filtre) {
  long ecran = 0;
  long fenetres = -1;
  const Filtre* f =
      filtre && object_getClass(filtre) == SCContentFilter_ ? donnees_de<Filtre>(filtre) : nullptr;
  if (f) {
    id e = f->ecran.get();
    if (e && object_getClass(e) == SCDisplay_) {
      if (const Ecran* d = donnees_de<Ecran>(e)) ecran = d->numero;
    }
    static SEL compte = sel_registerName("count");
    id w = f->fenetres.get();
    if (w && class_respondsToSelector(object_getClass(w), compte)) {
      fenetres = static_cast<long>(objc::envoyer<NSUInteger>(w, compte));
    }
  }
  compteurs().ecran_flux.store(ecran);
  compteurs().fenetres_exclues.store(fenetres);
}

id flux_init(id self, SEL, id filtre, id configuration, id delegue) {
  compter(DOUBLURE_SCK_FLUX_CREES);
  noter_filtre(filtre);
  auto& f = assurer_donnees<Flux>(self);
  f.filtre = Ref::retenu(filtre);
  // The stream takes the configuration as it is now; later changes to it do not reach it.
  Configuration c;
  if (configuration && object_getClass(configuration) == SCStreamConfiguration_)
    c = config(configuration);
  f.moteur = Moteur::creer(self, delegue, c);
  return self;
}

Moteur* moteur(id self) {
  auto* f = donnees_de<Flux>(self);
  return f ? f->moteur.get() : nullptr;
}

BOOL flux_addStreamOutput(id self, SEL, id sortie, NSInteger type, dispatch_queue_t file,
                          id* erreur) {
  if (type == 1 || type == 0)
    compter(type == 1 ? DOUBLURE_SCK_AJOUTS_AUDIO : DOUBLURE_SCK_AJOUTS_ECRAN);
  const Script script = lire_script();
  const int appel = type == 1 ? DOUBLURE_SCK_SORTIE_AUDIO : DOUBLURE_SCK_SORTIE_ECRAN;
  id e = nullptr;
  if ((type == 0 || type == 1) && script.erreurs[appel].active) {
    e = creer_erreur_scriptee(script.erreurs[appel]);
  } else if (!sortie || (type != 0 && type != 1) || !moteur(self)) {
    e = creer_erreur_sck(PARAMETRE_INVALIDE);
  }
  if (e) {
    // Handed over autoreleased, as the platform hands out-errors.
    objc::autoliberer(e);
    if (erreur) *erreur = e;
    return false;
  }
  moteur(self)->ajouter_sortie(sortie, type, file);
  return true;
}

BOOL flux_removeStreamOutput(id self, SEL, id sortie, NSInteger type, id* erreur) {
  if (moteur(self) && moteur(self)->retirer_sortie(sortie, type)) return true;
  id e = objc::autoliberer(creer_erreur_sck(PARAMETRE_INVALIDE));
  if (erreur) *erreur = e;
  return false;
}

void flux_start(id self, SEL, const void* gestionnaire) {
  if (Moteur* m = moteur(self)) m->demarrer(gestionnaire);
}

void flux_stop(id self, SEL, const void* gestionnaire) {
  if (Moteur* m = moteur(self)) m->arreter(gestionnaire);
}

void flux_dealloc(id self, SEL) {
  if (Moteur* m = moteur(self)) m->abandonner();
  detruire<Flux>(self, nullptr);
}

}  // namespace

void enregistrer_classes() {
  using objc::ajouter;
  using objc::creer_classe;
  Class nsobject = objc::classe_enregistree("NSObject");
  const std::size_t taille = objc::TAILLE_AVEC_DONNEES;

  Class d = creer_classe("SCDisplay", nsobject, taille);
  ajouter(d, "displayID", imp(ecran_displayID), "I16@0:8");
  ajouter(d, "width", imp(ecran_width), "q16@0:8");
  ajouter(d, "height", imp(ecran_height), "q16@0:8");
  ajouter(d, "dealloc", imp(detruire<Ecran>), "v16@0:8");
  SCDisplay_ = d;

  Class c = creer_classe("SCShareableContent", nsobject, taille);
  ajouter(c->isa,
          "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:",
          imp(contenu_demander), "v32@0:8" DOUBLURE_BOOL "16" DOUBLURE_BOOL "20@?24");
  ajouter(c->isa, "getShareableContentWithCompletionHandler:", imp(contenu_demander_simple),
          "v24@0:8@?16");
  ajouter(c, "displays", imp(contenu_displays), "@16@0:8");
  ajouter(c, "windows", imp(contenu_windows), "@16@0:8");
  ajouter(c, "applications", imp(contenu_applications), "@16@0:8");
  ajouter(c, "dealloc", imp(detruire<Contenu>), "v16@0:8");
  SCShareableContent_ = c;

  Class f = creer_classe("SCContentFilter", nsobject, taille);
  ajouter(f, "initWithDisplay:excludingWindows:", imp(filtre_init), "@32@0:8@16@24");
  ajouter(f, "initWithDisplay:includingWindows:", imp(filtre_init), "@32@0:8@16@24");
  ajouter(f, "dealloc", imp(detruire<Filtre>), "v16@0:8");
  SCContentFilter_ = f;

  Class k = creer_classe("SCStreamConfiguration", nsobject, taille);
  ajouter(k, "init", imp(config_init), "@16@0:8");
  ajouter(k, "capturesAudio", imp(config_capturesAudio), DOUBLURE_BOOL "16@0:8");
  ajouter(k, "setCapturesAudio:", imp(config_setCapturesAudio), "v20@0:8" DOUBLURE_BOOL "16");
  ajouter(k, "sampleRate", imp(config_sampleRate), "q16@0:8");
  ajouter(k, "setSampleRate:", imp(config_setSampleRate), "v24@0:8q16");
  ajouter(k, "channelCount", imp(config_channelCount), "q16@0:8");
  ajouter(k, "setChannelCount:", imp(config_setChannelCount), "v24@0:8q16");
  ajouter(k, "excludesCurrentProcessAudio", imp(config_excludes), DOUBLURE_BOOL "16@0:8");
  ajouter(k, "setExcludesCurrentProcessAudio:", imp(config_setExcludes),
          "v20@0:8" DOUBLURE_BOOL "16");
  ajouter(k, "width", imp(config_width), "Q16@0:8");
  ajouter(k, "setWidth:", imp(config_setWidth), "v24@0:8Q16");
  ajouter(k, "height", imp(config_height), "Q16@0:8");
  ajouter(k, "setHeight:", imp(config_setHeight), "v24@0:8Q16");
  ajouter(k, "minimumFrameInterval", imp(config_minimumFrameInterval), "{?=qiIq}16@0:8");
  ajouter(k, "setMinimumFrameInterval:", imp(config_setMinimumFrameInterval), "v40@0:8{?=qiIq}16");
  ajouter(k, "showsCursor", imp(config_showsCursor), DOUBLURE_BOOL "16@0:8");
  ajouter(k, "setShowsCursor:", imp(config_setShowsCursor), "v20@0:8" DOUBLURE_BOOL "16");
  ajouter(k, "dealloc", imp(detruire<Configuration>), "v16@0:8");
  SCStreamConfiguration_ = k;

  Class s = creer_classe("SCStream", nsobject, taille);
  ajouter(s, "initWithFilter:configuration:delegate:", imp(flux_init), "@40@0:8@16@24@32");
  ajouter(s, "addStreamOutput:type:sampleHandlerQueue:error:", imp(flux_addStreamOutput),
          DOUBLURE_BOOL "48@0:8@16q24@32^@40");
  ajouter(s, "removeStreamOutput:type:error:", imp(flux_removeStreamOutput),
          DOUBLURE_BOOL "40@0:8@16q24^@32");
  ajouter(s, "startCaptureWithCompletionHandler:", imp(flux_start), "v24@0:8@?16");
  ajouter(s, "stopCaptureWithCompletionHandler:", imp(flux_stop), "v24@0:8@?16");
  ajouter(s, "dealloc", imp(flux_dealloc), "v16@0:8");
}

}  // namespace doublure::sck
