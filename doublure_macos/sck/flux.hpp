#pragma once
// The working part of an SCStream: its outputs and delegate (held weakly, as the platform
// holds them), its start and stop, and the thread that produces its audio packets and screen
// frames at the real-time pace. It lives as long as the SCStream or any work it has handed
// to a queue or a thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "blocs/blocs.hpp"
#include "objc/faible.hpp"
#include "sck/etat.hpp"
#include "sck/son.hpp"

extern "C" {
struct dispatch_queue_s;
typedef dispatch_queue_s* dispatch_queue_t;
}

namespace doublure::sck {

// SCStreamConfiguration's properties, with the platform's defaults.
struct Configuration {
  bool capture_son = false;
  NSInteger taux = 48000;
  NSInteger canaux = 2;
  bool sans_ce_processus = false;
  std::size_t largeur = 1920;
  std::size_t hauteur = 1080;
  CMTime intervalle{0, 0, 0, 0};  // zero: as often as the screen refreshes
  bool curseur = true;
};

struct Sortie;

class Moteur : public std::enable_shared_from_this<Moteur> {
 public:
  static std::shared_ptr<Moteur> creer(id flux, id delegue, const Configuration& config);
  ~Moteur();
  Moteur(const Moteur&) = delete;
  Moteur& operator=(const Moteur&) = delete;

  // addStreamOutput:type:sampleHandlerQueue:error: once the arguments are checked.
  void ajouter_sortie(id objet, NSInteger type, dispatch_queue_t file);
  bool retirer_sortie(id objet, NSInteger type);
  void demarrer(const void* gestionnaire);
  void arreter(const void* gestionnaire);
  // The SCStream goes: production ends without a word to anyone.
  void abandonner();
  // The system stops the stream; false when it was not live.
  bool arret_systeme(const ErreurScriptee& erreur);

  // Every stream that exists, for the controls.
  static std::vector<std::shared_ptr<Moteur>> tous();
  // Returns once a delivery in progress has handed its packets to the queues.
  void franchir();

 private:
  enum class Etat { arrete, demarrage, vivant };
  struct Livraison;

  explicit Moteur(const Configuration& config);
  void produire(unsigned long tour);
  void paquet_tardif();
  // Hands a new packet from `fabriquer` to each output of `type`, on its queue, unless the
  // turn `tour` is over (`meme_arrete`: even then). False when it is over.
  bool livrer(NSInteger type, const std::function<CMSampleBufferRef()>& fabriquer,
              unsigned long tour, bool meme_arrete);
  static void a_livrer(void* livraison);
  // An audio packet of turn `tour` has been through an output.
  void paquet_rendu(unsigned long tour);
  bool encore_sortie(const Sortie* s);
  // Leaves the live state (under the lock); true when it was live.
  bool quitter_vie();

  std::mutex verrou_;
  std::condition_variable reveil_;
  Etat etat_ = Etat::arrete;
  unsigned long tour_ = 0;     // each start and stop begins a new turn; older work does nothing
  unsigned long abandon_ = 0;  // the last turn that an abandon ended
  unsigned long plainte_ = 0;  // the last turn whose dropped audio was complained about
  long rendus_ = 0;            // audio packets of this turn through an output
  long attendus_ = 0;          // how many of them a start's handler waits for; 0: none waits
  objc::Faible flux_;
  objc::Faible delegue_;
  const Configuration config_;
  std::vector<std::shared_ptr<Sortie>> sorties_;
  dispatch_queue_t file_propre_ = nullptr;  // for outputs added without a queue
  bool sans_file_propre_ = false;           // it could not be made: deliver on the producer
  // What the last start chose, for a packet that comes late after a stop.
  std::mutex verrou_source_;
  std::shared_ptr<Source> source_;
  FormatLivre format_{};
  long trames_ = 0;
};

}  // namespace doublure::sck
