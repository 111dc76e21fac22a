// ScreenCaptureKit's two protocols, with the type encodings that the platform declares for
// their methods, both optional instance methods.

#include <map>
#include <mutex>
#include <string>

#include "objc/runtime.hpp"
#include "sck/sck.hpp"

namespace doublure::sck {
namespace {

constexpr const char* ENCODAGE_SORTIE = "v40@0:8@16^{opaqueCMSampleBuffer=}24q32";

// Made once, with the classes; never freed, since adopting classes point at them.
Protocol* sortie = nullptr;
Protocol* delegue = nullptr;

// What the controls ask for: whether the runtime knows the protocols, and which SCStreamOutput
// it knows (the platform's, or a variant declaring another encoding, kept for good as well).
struct Choix {
  std::mutex verrou;
  bool connus = true;
  std::string encodage = ENCODAGE_SORTIE;
  std::map<std::string, Protocol*> variantes;
};
Choix& choix() {
  static Choix* c = new Choix();
  return *c;
}

objc::DescriptionMethode methode_sortie(const std::string& encodage) {
  return {sel_registerName("stream:didOutputSampleBuffer:ofType:"), encodage, false, true};
}

// Puts the runtime's table in line with the choice (under its lock).
void appliquer(Choix& c) {
  objc::retirer_protocole(sortie);
  objc::retirer_protocole(delegue);
  for (auto& [encodage, p] : c.variantes) objc::retirer_protocole(p);
  if (!c.connus) return;
  Protocol* s = sortie;
  if (c.encodage != ENCODAGE_SORTIE) {
    Protocol*& v = c.variantes[c.encodage];
    if (!v) v = objc::creer_protocole("SCStreamOutput", {methode_sortie(c.encodage)});
    s = v;
  }
  objc::remettre_protocole(s);
  objc::remettre_protocole(delegue);
}

}  // namespace

void enregistrer_protocoles() {
  using objc::creer_protocole;
  sortie = creer_protocole("SCStreamOutput", {methode_sortie(ENCODAGE_SORTIE)});
  delegue = creer_protocole("SCStreamDelegate", {{sel_registerName("stream:didStopWithError:"),
                                                  "v32@0:8@16@24", false, true}});
}

void protocoles_connus(bool connus) {
  objc::assurer_classes();
  Choix& c = choix();
  std::lock_guard<std::mutex> g(c.verrou);
  c.connus = connus;
  appliquer(c);
}

void protocoles_par_defaut() {
  objc::assurer_classes();
  Choix& c = choix();
  std::lock_guard<std::mutex> g(c.verrou);
  c.connus = true;
  c.encodage = ENCODAGE_SORTIE;
  appliquer(c);
}

void encodage_sortie(const char* encodage) {
  objc::assurer_classes();
  Choix& c = choix();
  std::lock_guard<std::mutex> g(c.verrou);
  c.encodage = encodage ? encodage : ENCODAGE_SORTIE;
  appliquer(c);
}

}  // namespace doublure::sck
