#pragma once
// A library opened with the dynamic loader, whose symbols are bound to typed pointers. Every
// library the component loads goes through it: each platform's frameworks or sound library,
// opened on first use so that the component loads where they are missing. Opened with
// RTLD_NOW | RTLD_LOCAL: every symbol resolved at once, none of them visible to the process, so
// that each is found in the handle of the library that defines it. Closed when destroyed,
// unless told to stay open. Move-only; one object is not for several threads at once.

#include <string>

namespace capture_mac {

class BibliothequeChargee {
 public:
  // Holds no library.
  BibliothequeChargee() = default;

  // Opens `chemin`, a path or a name that the loader searches for; `nom` names the library in
  // messages. Fails with ErreurExecution « impossible de charger <nom> (<chemin>) : <raison> ».
  // A path is first checked to be a whole library of the process's kind (integrite.hpp), so
  // that a truncated file fails here instead of killing the process inside the loader.
  static BibliothequeChargee ouvrir(std::string nom, std::string chemin);
  // As ouvrir, the file `fichier` first taken from the folder of the module that holds this
  // code, where the build puts what it builds with it, then searched for by the loader.
  // Messages name `fichier` as it was given, but for a file there that is not whole (checked
  // as ouvrir does), refused under its own path rather than searched for.
  static BibliothequeChargee ouvrir_a_cote(std::string nom, std::string fichier);
  // As ouvrir, without failing: empty when the loader cannot open it, with its reason in
  // `raison` (empty when it gives none).
  static BibliothequeChargee essayer(std::string nom, std::string chemin, std::string& raison);

  BibliothequeChargee(BibliothequeChargee&& autre) noexcept;
  BibliothequeChargee& operator=(BibliothequeChargee&& autre) noexcept;
  BibliothequeChargee(const BibliothequeChargee&) = delete;
  BibliothequeChargee& operator=(const BibliothequeChargee&) = delete;
  ~BibliothequeChargee();

  explicit operator bool() const noexcept { return poignee_ != nullptr; }
  const std::string& nom() const noexcept { return nom_; }
  const std::string& chemin() const noexcept { return chemin_; }

  // The address of `symbole`, or null when the library does not define it.
  void* chercher(const char* symbole) const noexcept;
  // The address of `symbole`; fails with ErreurExecution « symbole <symbole> introuvable dans
  // <nom> (<chemin>) » when the library does not define it.
  void* exiger(const char* symbole) const;
  // Fails as exiger does, for a symbol that its caller does not take from this library.
  [[noreturn]] void manque(const char* symbole) const;

  // `champ`, a function or data pointer, bound to `symbole`, which must be there (exiger).
  template <class T>
  void lier(T& champ, const char* symbole) const {
    champ = reinterpret_cast<T>(exiger(symbole));
  }
  // `champ` bound to `symbole`, null when it is missing; whether it is there.
  template <class T>
  bool lier_si_present(T& champ, const char* symbole) const noexcept {
    champ = reinterpret_cast<T>(chercher(symbole));
    return champ != nullptr;
  }

  // The library stays loaded for the rest of the process, as pointers bound from it may be
  // used until it ends; this object may still bind symbols.
  void laisser_ouverte() noexcept { fermer_ = false; }

 private:
  BibliothequeChargee(void* poignee, std::string nom, std::string chemin) noexcept;
  void fermer() noexcept;

  void* poignee_ = nullptr;
  bool fermer_ = true;
  std::string nom_;
  std::string chemin_;
};

}  // namespace capture_mac
