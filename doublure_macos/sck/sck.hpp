#pragma once
// ScreenCaptureKit in the stand-in.

namespace doublure::sck {

void enregistrer_protocoles();
void enregistrer_classes();

}  // namespace doublure::sck
