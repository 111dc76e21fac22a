#pragma once
// Two self-checks that exercise the capture path on this Mac without capturing anything and
// without asking the user for permission: neither starts a stream, requests the permission or
// touches the status record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture_mac/bloc.hpp"
#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/coremedia.hpp"

namespace capture_mac {

namespace macos {
// Whether everything capture needs can be loaded and set up: a one-line report in French, or a
// failure whose message says what is wrong.
std::string verifier();
// Builds a real CoreMedia packet of 0.1 s of a test signal at `taux` Hz with `canaux` channels,
// interleaved or channel after channel, and passes it through a fresh recorder's reception.
// Fails with PaquetImpossible when the packet cannot be made.
ResultatEssai essai_paquet(double taux = 16000.0, std::int64_t canaux = 1, bool entrelace = false);
}  // namespace macos

namespace verification {
// A method's type encoding split into its elements, one complete type each, without the
// frame offsets: "v40@0:8@16^{opaqueCMSampleBuffer=}24q32" gives v, @, :, @,
// ^{opaqueCMSampleBuffer=}, q.
std::vector<std::string> elements_encodage(std::string_view encodage);
// Fails unless the encoding of stream:didOutputSampleBuffer:ofType: takes a sample buffer
// pointer as its fifth element and a signed 64- or 32-bit integer as its sixth.
void verifier_encodage(std::string_view encodage);
// Whether a product version (dot-separated numbers) is macOS 13.0 or later.
bool version_suffisante(std::string_view version);

// The test packet, made through CoreMedia's creation calls; released with the object.
class PaquetEssai {
 public:
  // Fails with PaquetImpossible when a creation call fails or raises.
  PaquetEssai(const macos::ModulesCoreMedia& cm, double taux, std::int64_t canaux, bool entrelace);
  ~PaquetEssai();
  PaquetEssai(const PaquetEssai&) = delete;
  PaquetEssai& operator=(const PaquetEssai&) = delete;

  CMSampleBufferRef paquet() const { return paquet_; }
  const std::vector<std::vector<float>>& signal() const { return signal_; }

 private:
  void liberer() noexcept;

  const macos::ModulesCoreMedia& cm_;
  std::vector<std::vector<float>> signal_;
  CMBlockBufferRef bloc_ = nullptr;
  CMAudioFormatDescriptionRef format_ = nullptr;
  CMSampleBufferRef paquet_ = nullptr;
};
}  // namespace verification

}  // namespace capture_mac
