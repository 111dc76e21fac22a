#include "sck/sck.hpp"

namespace doublure::sck {

void enregistrer_classes() {}

}  // namespace doublure::sck
