// ScreenCaptureKit's two protocols, with the type encodings that the platform declares for
// their methods, both optional instance methods.

#include "objc/runtime.hpp"
#include "sck/sck.hpp"

namespace doublure::sck {

void enregistrer_protocoles() {
  using objc::creer_protocole;
  creer_protocole("SCStreamOutput",
                  {{sel_registerName("stream:didOutputSampleBuffer:ofType:"),
                    "v40@0:8@16^{opaqueCMSampleBuffer=}24q32", false, true}});
  creer_protocole("SCStreamDelegate",
                  {{sel_registerName("stream:didStopWithError:"), "v32@0:8@16@24", false, true}});
}

}  // namespace doublure::sck
