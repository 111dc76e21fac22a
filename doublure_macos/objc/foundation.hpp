#pragma once
// Foundation's basics as the rest of the stand-in makes and reads them, and the way the
// library's classes keep a C++ object behind each instance.

#include <string>
#include <string_view>
#include <vector>

#include "objc/faible.hpp"

namespace doublure::objc {

// Instances of the library's own classes hold their state in a C++ object, made by `init`
// (or by the maker that creates the instance) and deleted by `dealloc`.
struct AvecDonnees : Entete {
  void* donnees;
};
inline constexpr std::size_t TAILLE_AVEC_DONNEES = sizeof(AvecDonnees);

template <class T>
T* donnees_de(id objet) {
  return static_cast<T*>(static_cast<AvecDonnees*>(objet)->donnees);
}
template <class T>
T& assurer_donnees(id objet) {
  auto* a = static_cast<AvecDonnees*>(objet);
  if (!a->donnees) a->donnees = new T();
  return *static_cast<T*>(a->donnees);
}
template <class T>
void liberer_donnees(id objet) {
  auto* a = static_cast<AvecDonnees*>(objet);
  delete static_cast<T*>(a->donnees);
  a->donnees = nullptr;
}

template <class F>
IMP imp(F* fonction) {
  return reinterpret_cast<IMP>(fonction);
}

// A new instance (+1) of `classe`, as `alloc` makes it, without `init`.
id allouer(Class classe);

// Foundation's objects, each +1.
id creer_chaine(std::string_view texte);
id creer_tableau(const std::vector<id>& objets);  // retains each element
id creer_erreur(std::string_view domaine, NSInteger code, const char* texte);  // texte may be null

// What an atomic property's getter hands out: the object retained and autoreleased, so that it
// outlives its owner until the caller's pool is popped.
inline id rendre(id objet) {
  return autoliberer(retenir(objet));
}

// The text of an NSString, empty for nil.
std::string texte_de(id chaine);

Class classe_nsobject();

}  // namespace doublure::objc
