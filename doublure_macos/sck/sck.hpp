#pragma once
// ScreenCaptureKit in the stand-in.

namespace doublure::sck {

void enregistrer_protocoles();
void enregistrer_classes();
// Whether the runtime finds SCStreamOutput and SCStreamDelegate by name (it does from load).
void protocoles_connus(bool connus);
// The encoding that SCStreamOutput declares for its method from now on (null: the platform's).
void encodage_sortie(const char* encodage);
void protocoles_par_defaut();

}  // namespace doublure::sck
