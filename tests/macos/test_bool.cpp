// The binding's BOOL against the runtime's method encodings. A send typed with the other BOOL
// (bool against signed char) shows in no value that 0 and 1 take, so the runtime's own record
// of each method that the binding sends a BOOL to or from is what catches it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/types.hpp"
#include "capture_mac/macos/verifications.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::Cadre;
using macos::Class;

// The runtime's code for the binding's BOOL.
const std::string CODE_BOOL = std::is_same_v<macos::BOOL, bool> ? "B" : "c";

struct EnvoiBool {
  const char* nom;
  Class macos::Classes::*classe;
  macos::SEL macos::Selecteurs::*selecteur;
  bool de_classe;
  std::vector<std::size_t> places;  // of BOOL among the elements: 0 the result, 3 on the arguments
};
void PrintTo(const EnvoiBool& e, std::ostream* os) {
  *os << e.nom;
}

class BoolEncoding : public AvecDoublure, public ::testing::WithParamInterface<EnvoiBool> {};

TEST_P(BoolEncoding, TheRuntimeDeclaresTheBindingsBool) {
  const EnvoiBool& e = GetParam();
  const Cadre& c = macos::charger();
  Class classe = c.cls.*e.classe;
  if (e.de_classe) {
    using ClasseDe = Class (*)(Class);
    const auto classe_de = reinterpret_cast<ClasseDe>(D().symbole("object_getClass"));
    ASSERT_NE(classe_de, nullptr);
    classe = classe_de(classe);
  }
  const macos::Method m = c.class_getInstanceMethod(classe, c.sel.*e.selecteur);
  ASSERT_NE(m, nullptr);
  const char* encodage = c.method_getTypeEncoding(m);
  ASSERT_NE(encodage, nullptr);
  const auto elements = verification::elements_encodage(encodage);
  for (const std::size_t place : e.places) {
    ASSERT_LT(place, elements.size()) << encodage;
    EXPECT_EQ(elements[place], CODE_BOOL) << encodage << ", élément " << place;
  }
}

using C = macos::Classes;
using S = macos::Selecteurs;

INSTANTIATE_TEST_SUITE_P(
    Sends, BoolEncoding,
    ::testing::Values(
        EnvoiBool{"setCapturesAudio", &C::SCStreamConfiguration, &S::setCapturesAudio, false, {3}},
        EnvoiBool{"capturesAudio", &C::SCStreamConfiguration, &S::capturesAudio, false, {0}},
        EnvoiBool{"setExcludesCurrentProcessAudio",
                  &C::SCStreamConfiguration,
                  &S::setExcludesCurrentProcessAudio,
                  false,
                  {3}},
        EnvoiBool{"setShowsCursor", &C::SCStreamConfiguration, &S::setShowsCursor, false, {3}},
        EnvoiBool{"isKindOfClass", &C::NSObject, &S::isKindOfClass, false, {0}},
        EnvoiBool{"addStreamOutput", &C::SCStream, &S::addStreamOutput, false, {0}},
        EnvoiBool{
            "getShareableContent", &C::SCShareableContent, &S::getShareableContent, true, {3, 4}}),
    [](const ::testing::TestParamInfo<EnvoiBool>& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace capture_mac::test
