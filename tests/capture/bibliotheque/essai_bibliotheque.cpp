// A library that the binder's tests open and close, and that nothing else loads.

extern "C" {

int quorvel_essai_valeur() {
  return 42;
}

int quorvel_essai_donnee = 7;

}  // extern "C"
