#pragma once
// Reference counting as NSObject does it, autorelease pools, and zeroing weak references.

#include <utility>

#include "objc/runtime.hpp"

namespace doublure::objc {

// NSObject's own retain and release (class objects are never counted). The last release sends
// `dealloc`, so that a class's own dealloc runs.
id retenir_base(id objet);
void relacher_base(id objet);
id autoliberer_base(id objet);  // into the innermost pool of this thread
// Releases what this thread still holds autoreleased, as its end does.
void vider_fil();

// Through the messages, as any caller on the platform does.
id retenir(id objet);
void relacher(id objet);
id autoliberer(id objet);

// A strong reference that owns one count.
class Ref {
 public:
  Ref() = default;
  // Takes over a +1 reference.
  explicit Ref(id objet) : objet_(objet) {}
  static Ref retenu(id objet) { return Ref(retenir(objet)); }
  Ref(const Ref& autre) : objet_(retenir(autre.objet_)) {}
  Ref(Ref&& autre) noexcept : objet_(autre.objet_) { autre.objet_ = nullptr; }
  Ref& operator=(Ref autre) noexcept {
    std::swap(objet_, autre.objet_);
    return *this;
  }
  ~Ref() { relacher(objet_); }
  id get() const { return objet_; }
  // Hands the count over to the caller.
  id ceder() {
    id o = objet_;
    objet_ = nullptr;
    return o;
  }
  explicit operator bool() const { return objet_ != nullptr; }

 private:
  id objet_ = nullptr;
};

// A weak reference, cleared when its object goes, as the platform's are. Loading it gives a
// retained object, or nil once the object is being deallocated.
class Faible {
 public:
  Faible() = default;
  explicit Faible(id objet) { stocker(objet); }
  Faible(const Faible&) = delete;
  Faible& operator=(const Faible&) = delete;
  ~Faible() { stocker(nullptr); }
  void stocker(id objet);
  Ref charger() const;

 private:
  friend void effacer_faibles(id objet);
  id objet_ = nullptr;  // guarded by the weak table's lock
};

// Clears every weak reference to `objet`; its dealloc calls this.
void effacer_faibles(id objet);

}  // namespace doublure::objc
