#pragma once
// Objective-C messages and ownership. Every message goes through objc_msgSend cast to the exact
// C type of its call site: the receiver, the selector, then the method's own arguments. Off
// arm64 a structure or floating result needs objc_msgSend_stret or _fpret instead, so the typed
// send refuses such a result there at compile time; on arm64 the plain objc_msgSend serves all.

#include <type_traits>
#include <utility>

#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/types.hpp"

namespace capture_mac::macos {

template <class Signature>
struct Message;

template <class R, class... A>
struct Message<R(A...)> {
#if !defined(__aarch64__)
  static_assert(std::is_void_v<R> || std::is_pointer_v<R> || std::is_integral_v<R> ||
                    std::is_enum_v<R>,
                "a struct or floating result needs objc_msgSend_stret/_fpret off arm64");
#endif
  static R envoyer(const Cadre& c, const void* recepteur, SEL selecteur, A... arguments) {
    using Fonction = R (*)(const void*, SEL, A...);
    return reinterpret_cast<Fonction>(c.objc_msgSend)(recepteur, selecteur, arguments...);
  }
};

// envoyer<R(A...)>(cadre, receiver, selector, arguments...): the arguments are converted to the
// method's declared types before the call.
template <class Signature, class... B>
decltype(auto) envoyer(const Cadre& c, const void* recepteur, SEL selecteur, B&&... arguments) {
  return Message<Signature>::envoyer(c, recepteur, selecteur, std::forward<B>(arguments)...);
}

// One owned reference to an Objective-C object, released when the handle goes.
class Objet {
 public:
  Objet() = default;
  // Takes over a reference that the caller owns (+1), such as alloc/init returns.
  static Objet prendre(id objet) noexcept { return Objet(objet); }
  // Retains an object that the caller does not own, such as a handler's argument.
  static Objet retenir(id objet) noexcept;

  Objet(const Objet& autre) noexcept : Objet(retenir(autre.objet_)) {}
  Objet(Objet&& autre) noexcept : objet_(std::exchange(autre.objet_, nullptr)) {}
  Objet& operator=(Objet autre) noexcept {
    std::swap(objet_, autre.objet_);
    return *this;
  }
  ~Objet() { relacher(objet_); }

  id get() const noexcept { return objet_; }
  explicit operator bool() const noexcept { return objet_ != nullptr; }
  // Gives the reference up to the caller, who must release it.
  id lacher() noexcept { return std::exchange(objet_, nullptr); }

  static void relacher(id objet) noexcept;

 private:
  explicit Objet(id objet) noexcept : objet_(objet) {}
  id objet_ = nullptr;
};

// A new object of `classe`, by alloc and init; absent if init gives nil.
Objet nouveau(const Cadre& c, Class classe);
// `classe` alloc, for an init... message of the caller's choice.
id allouer(const Cadre& c, Class classe);

// An autorelease pool for the platform calls of one scope.
class Bassin {
 public:
  Bassin() noexcept;
  ~Bassin();
  Bassin(const Bassin&) = delete;
  Bassin& operator=(const Bassin&) = delete;

 private:
  const Cadre* cadre_;
  void* jeton_;
};

}  // namespace capture_mac::macos
