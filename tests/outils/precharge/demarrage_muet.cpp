// Loaded before the tool by the tests that need a capture whose start never gets an answer: the
// stand-in's ScreenCaptureKit then keeps every start's completion handler, as a Mac that hangs
// does, and the start attempt waits for its whole limit.

#include "doublure/controle_objc.h"

namespace {

struct Reglage {
  Reglage() { doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, DOUBLURE_JAMAIS); }
};
const Reglage reglage;

}  // namespace
