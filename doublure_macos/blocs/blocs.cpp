#include "blocs/blocs.hpp"

#include "interne/compteurs.hpp"

namespace doublure::blocs {

Copie::Copie(const void* bloc) : bloc_(bloc ? _Block_copy(bloc) : nullptr) {
  if (bloc_) naissance("bloc");
}

Copie::~Copie() {
  if (bloc_) {
    _Block_release(bloc_);
    deces("bloc");
  }
}

}  // namespace doublure::blocs
