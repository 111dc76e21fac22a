// A platform error read as a code and a text, when it is absent or no NSError.

#include <gtest/gtest.h>

#include <optional>

#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/objc.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::Cadre;
using macos::id;
using macos::Objet;

class NsError : public AvecDoublure {};

TEST_F(NsError, CodeAndTextOfAMissingErrorOrOfANonError) {
  EXPECT_EQ(macos::_code(nullptr), std::nullopt);
  EXPECT_EQ(macos::_texte(nullptr), "(aucune erreur)");

  const Cadre& c = macos::charger();
  const Objet tableau = macos::nouveau(c, c.cls.NSArray);
  EXPECT_EQ(macos::_code(tableau.get()), std::nullopt);
  macos::Bassin bassin;
  const id description = macos::envoyer<id()>(c, tableau.get(), c.sel.description);
  EXPECT_EQ(macos::_texte(tableau.get()),
            macos::envoyer<const char*()>(c, description, c.sel.UTF8String));
}

}  // namespace
}  // namespace capture_mac::test
