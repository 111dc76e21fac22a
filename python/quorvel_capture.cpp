// The capture component for Python: the recorder with its scope as a context manager, blocks as
// read-only NumPy arrays over the component's own samples, the alert, the two self-checks, and
// the component's error kinds as Python exceptions of the same names.

#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"

namespace py = pybind11;

namespace quorvel_python {
namespace {

using capture_mac::Bloc;
using capture_mac::Enregistreur;

// Longest piece of one wait without the GIL: Ctrl-C is seen between pieces.
constexpr double DUREE_MORCEAU = 0.1;
// The recorder's own bound on a block (an hour of sound); a request beyond it, or a negative
// one, is handed whole to the recorder, which refuses it with its own message.
constexpr double DUREE_BLOC_MAXIMALE = 3600.0;

// One error kind: its name (the C++ kind's), its parent kind (null for the base), the built-in
// exception it also derives from, and its description.
struct Genre {
  const char* nom;
  const char* parent;
  PyObject* natif;
  const char* doc;
};

// The Python classes of the error kinds by name, made once when the module loads and kept by
// the module's attributes for the process's life.
std::map<std::string, PyObject*, std::less<>> classes;
PyObject* classe_base = nullptr;

void declarer_exceptions(py::module_& m) {
  const Genre genres[] = {
      {"ErreurCapture", nullptr, PyExc_Exception,
       "Base de toutes les erreurs du composant de capture."},
      {"ErreurExecution", "ErreurCapture", PyExc_RuntimeError,
       "Erreur d'ex\u00e9cution g\u00e9n\u00e9rale."},
      {"DelaiDepasse", "ErreurCapture", PyExc_TimeoutError,
       "Une attente born\u00e9e sur la plateforme a d\u00e9pass\u00e9 son d\u00e9lai."},
      {"ValeurInvalide", "ErreurCapture", PyExc_ValueError,
       "Un argument ou une valeur hors de ce que l'op\u00e9ration accepte."},
      {"DivisionParZero", "ErreurCapture", PyExc_ZeroDivisionError, "Une division par z\u00e9ro."},
      {"AutorisationRefusee", "ErreurExecution", nullptr,
       "La permission d'enregistrer manque ou a \u00e9t\u00e9 refus\u00e9e."},
      {"PaquetImpossible", "ErreurExecution", nullptr,
       "L'essai de paquet n'a pas pu construire son paquet de test."},
  };
  const std::string module = PyModule_GetName(m.ptr());
  for (const Genre& g : genres) {
    py::list bases;
    if (g.parent) bases.append(py::handle(classes.at(g.parent)));
    if (g.natif) bases.append(py::handle(g.natif));
    PyObject* classe = PyErr_NewExceptionWithDoc((module + "." + g.nom).c_str(), g.doc,
                                                 py::tuple(bases).ptr(), nullptr);
    if (!classe) throw py::error_already_set();
    m.add_object(g.nom, py::reinterpret_steal<py::object>(classe));
    classes.emplace(g.nom, classe);
  }
  classe_base = classes.at("ErreurCapture");
}

// The class of the error's own kind; the base for a kind this module does not know.
PyObject* classe_de(const capture_mac::Erreur& e) {
  const auto trouvee = classes.find(std::string_view(e.genre()));
  return trouvee != classes.end() ? trouvee->second : classe_base;
}

void traduire(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const capture_mac::Erreur& e) {
    PyErr_SetString(classe_de(e), e.what());
  }
}

// A read-only array over the block's samples, shaped as `forme`; its base keeps a copy of the
// Bloc, which shares the samples, so nothing is copied and the samples live as long as the
// array. Samples are immutable once made, hence read-only.
py::array_t<float> vers_tableau(const Bloc& bloc, std::vector<py::ssize_t> forme) {
  if (bloc.empty()) {
    py::array_t<float> vide(forme);
    vide.attr("setflags")(py::arg("write") = false);
    return vide;
  }
  auto garde = std::make_unique<Bloc>(bloc);
  const float* donnees = garde->data();
  py::capsule gardien(garde.get(), [](void* b) { delete static_cast<Bloc*>(b); });
  garde.release();  // the capsule owns it now
  std::vector<py::ssize_t> pas(forme.size(), static_cast<py::ssize_t>(sizeof(float)));
  py::array_t<float> tableau(forme, pas, donnees, gardien);
  tableau.attr("setflags")(py::arg("write") = false);
  return tableau;
}

// An interpreter that is finalising ends a thread that takes its GIL back, with pthread_exit.
// On glibc that unwinds the thread's C++ frames: with libstdc++ the unwinding stops at the first
// noexcept frame with std::terminate and otherwise drops Python references without the GIL in
// pybind11's frames; with libc++, whose unwinder is not glibc's, it crashes at the first frame.
// So no thread may take the GIL back once finalising can begin, which is after the exit
// handlers: the module's own, registered with atexit at import, lets each thread that is
// taking the GIL back get it, and from then on a thread that comes back from a wait stays
// parked in it until the process exits, holding no lock. The thread that runs the exit
// handlers is never parked: Python does not end it.
std::atomic<bool> sortie{false};
std::thread::id fil_de_sortie;  // written before `sortie`, read after it
std::atomic<int> reprises{0};   // threads between their look at `sortie` and the GIL

[[noreturn]] void garer() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void avant_finalisation() {
  fil_de_sortie = std::this_thread::get_id();
  sortie.store(true);
  PyThreadState* const fil = PyEval_SaveThread();
  while (reprises.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(fil);
}

void reprendre_gil(PyThreadState* fil) {
  reprises.fetch_add(1);
  if (sortie.load() && std::this_thread::get_id() != fil_de_sortie) {
    reprises.fetch_sub(1);
    garer();
  }
  try {
    PyEval_RestoreThread(fil);
  } catch (...) {
    // A C function throws nothing: this is pthread_exit's unwinding (the exit handler did not
    // run), which may neither go on nor end here without being thrown again.
    garer();
  }
  reprises.fetch_sub(1);
}

// Runs `attente`, a wait on the component, without the GIL, and takes the GIL back in ordinary
// code rather than in a destructor.
template <class Attente>
void sans_gil(Attente&& attente) {
  PyThreadState* const fil = PyEval_SaveThread();
  std::exception_ptr erreur;
  try {
    attente();
  } catch (...) {
    erreur = std::current_exception();
  }
  reprendre_gil(fil);
  if (erreur) std::rethrow_exception(erreur);
}

// The recorder, with the scopes entered through `with` and not yet left.
class EnregistreurPy {
 public:
  explicit EnregistreurPy(double taux) : enregistreur_(taux) {}

  double taux() const { return enregistreur_.taux(); }

  EnregistreurPy& entrer() {
    const Occupation occupation(*this);
    // The start attempt waits on the platform: other Python threads run meanwhile.
    sans_gil([&] { portees_.push_back(enregistreur_.entrer()); });
    return *this;
  }

  bool sortir(const py::args&) {
    const Occupation occupation(*this);
    if (!portees_.empty()) {
      // Leaving a scope stops capture, never throws, and may wait for the platform.
      std::optional<Enregistreur::Portee> derniere(std::move(portees_.back()));
      portees_.pop_back();
      sans_gil([&] { derniere.reset(); });
    }
    return false;  // an exception that ends the scope passes on unchanged
  }

  // A long request is recorded in pieces of at most DUREE_MORCEAU, with the GIL given back
  // between them to run Python's signal handlers, so that Ctrl-C ends it soon; the recorder's
  // record of a whole block cannot be interrupted. Consecutive records give the same stream as
  // one record of their total: live pieces are consecutive takes from the one queue, and
  // silent ones follow the recorder's fixed silence schedule, each due one piece after the
  // last. They differ only where capture falls short: the zeros that fill a short take then
  // end its piece instead of the whole block, and a start attempt falling due meanwhile is
  // made at once rather than at the next call. A request of one piece stays a view of the
  // recorder's block; a longer one is gathered into one array, its only copy.
  py::array_t<float> record(std::int64_t numframes) {
    const Occupation occupation(*this);
    const double taux = enregistreur_.taux();
    const auto morceau =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(taux * DUREE_MORCEAU)));
    const bool refuse =
        numframes < 0 || static_cast<double>(numframes) > taux * DUREE_BLOC_MAXIMALE;
    if (refuse || numframes <= morceau) {
      capture_mac::Trames trames;
      sans_gil([&] { trames = enregistreur_.record(numframes); });
      return vers_tableau(trames.donnees, {static_cast<py::ssize_t>(trames.trames()), 1});
    }

    py::array_t<float> tableau({static_cast<py::ssize_t>(numframes), py::ssize_t{1}});
    float* destination = tableau.mutable_data();
    std::int64_t fait = 0;
    while (fait < numframes) {
      const std::int64_t demande = std::min(morceau, numframes - fait);
      capture_mac::Trames trames;
      sans_gil([&] { trames = enregistreur_.record(demande); });
      std::memcpy(destination + fait, trames.donnees.data(), trames.trames() * sizeof(float));
      fait += demande;
      // A block already whole is given, not dropped for a signal that came meanwhile.
      if (fait < numframes && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    tableau.attr("setflags")(py::arg("write") = false);
    return tableau;
  }

 private:
  // The recorder serves one listener thread at a time; a second Python thread that calls it
  // meanwhile is refused rather than racing it.
  class Occupation {
   public:
    explicit Occupation(EnregistreurPy& e) : e_(e) {
      if (e_.occupe_.exchange(true)) {
        throw std::runtime_error(
            "enregistreur d\u00e9j\u00e0 utilis\u00e9 par un autre fil d'ex\u00e9cution");
      }
    }
    ~Occupation() { e_.occupe_.store(false); }
    Occupation(const Occupation&) = delete;
    Occupation& operator=(const Occupation&) = delete;

   private:
    EnregistreurPy& e_;
  };

  Enregistreur enregistreur_;
  std::vector<Enregistreur::Portee> portees_;
  std::atomic<bool> occupe_{false};
};

py::object alerte() {
  const auto texte = capture_mac::alerte();
  if (!texte) return py::none();
  return py::str(texte->data(), texte->size());
}

py::tuple essai_paquet(double taux, std::int64_t canaux, bool entrelace) {
  capture_mac::ResultatEssai r;
  sans_gil([&] { r = capture_mac::essai_paquet(taux, canaux, entrelace); });
  return py::make_tuple(vers_tableau(r.attendu, {static_cast<py::ssize_t>(r.attendu.size())}),
                        vers_tableau(r.obtenu, {static_cast<py::ssize_t>(r.obtenu.size())}));
}

}  // namespace
}  // namespace quorvel_python

PYBIND11_MODULE(quorvel_capture, m) {
  using namespace quorvel_python;
  m.doc() =
      "Capture du son du Mac : l'enregistreur, son alerte et ses deux auto-v\u00e9rifications.";

  declarer_exceptions(m);
  py::register_exception_translator(&traduire);
  // pybind11 looks NumPy's C API up at the first array, under a function's static: a second
  // thread's first array would wait for that static holding the GIL, which the first thread's
  // import of NumPy waits for. It is looked up here, while the import holds the GIL.
  py::dtype::of<float>();
  py::module_::import("atexit").attr("register")(py::cpp_function(&avant_finalisation));
  // A child forked while a thread was taking the GIL back has no such thread.
  pthread_atfork(nullptr, nullptr, [] { reprises.store(0); });

  m.attr("NOM") = py::str(capture_mac::NOM.data(), capture_mac::NOM.size());
  m.attr("MESSAGE_AUTORISATION") =
      py::str(capture_mac::MESSAGE_AUTORISATION.data(), capture_mac::MESSAGE_AUTORISATION.size());
  m.attr("MESSAGE_PANNE") =
      py::str(capture_mac::MESSAGE_PANNE.data(), capture_mac::MESSAGE_PANNE.size());
  // The rates that a recorder takes, in Hz.
  m.attr("TAUX_MINIMAL") = capture_mac::TAUX_MINIMAL;
  m.attr("TAUX_MAXIMAL") = capture_mac::TAUX_MAXIMAL;

  py::class_<EnregistreurPy>(m, "Enregistreur",
                             "Enregistreur du son des autres applis, \u00e0 `taux` Hz.")
      .def(py::init<double>(), py::arg("taux") = 16000.0)
      .def_property_readonly("taux", &EnregistreurPy::taux)
      .def("__enter__", &EnregistreurPy::entrer, py::return_value_policy::reference_internal)
      .def("__exit__", &EnregistreurPy::sortir)
      .def("record", &EnregistreurPy::record, py::arg("numframes"),
           "Exactement `numframes` trames x 1 en float32, au rythme r\u00e9el.");

  m.def("alerte", &alerte, "Le texte d'alerte pour l'utilisateur, ou None.");
  m.def(
      "verifier",
      [] {
        std::string rapport;
        sans_gil([&] { rapport = capture_mac::verifier(); });
        return rapport;
      },
      "Rapport d'une ligne : tout ce que la capture demande peut-il \u00eatre charg\u00e9 ?");
  m.def("essai_paquet", &essai_paquet, py::arg("taux") = 16000.0, py::arg("canaux") = 1,
        py::arg("entrelace") = false,
        "Passe un paquet de test par la r\u00e9ception : renvoie (attendu, obtenu).");
}
