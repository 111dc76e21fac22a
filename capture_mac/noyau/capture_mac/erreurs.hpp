#pragma once
// The component's error kinds. Each records the stack where it was made, so that a diagnostic
// can show where a failure was raised although C++ exceptions carry no trace of their own.
// Recording costs a few microseconds and happens only when an error is made.

#include <exception>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture_mac {

// The stack of return addresses at one point of the program.
class Pile {
 public:
  static Pile ici(int a_sauter = 0);
  // One frame a line, with the symbol demangled where the loader knows it.
  void ecrire(std::ostream& sortie) const;
  bool vide() const { return adresses_.empty(); }

 private:
  std::vector<void*> adresses_;
};

// Base of every error kind here: a French message, the kind's name and the stack of its making.
class Erreur : public std::runtime_error {
 public:
  explicit Erreur(const std::string& message);
  virtual const char* genre() const noexcept = 0;
  const Pile& pile() const noexcept { return pile_; }

 private:
  Pile pile_;
};

#define CAPTURE_MAC_GENRE(Nom, Base)                             \
  class Nom : public Base {                                      \
   public:                                                       \
    using Base::Base;                                            \
    const char* genre() const noexcept override { return #Nom; } \
  }

// General runtime error.
class ErreurExecution : public Erreur {
 public:
  using Erreur::Erreur;
  const char* genre() const noexcept override { return "ErreurExecution"; }
};
// A bounded wait on the platform ran out of time.
CAPTURE_MAC_GENRE(DelaiDepasse, Erreur);
// An argument or a value outside what the operation accepts.
CAPTURE_MAC_GENRE(ValeurInvalide, Erreur);
// A division whose divisor is zero.
CAPTURE_MAC_GENRE(DivisionParZero, Erreur);

// Capture is impossible because the recording permission is missing or refused.
class AutorisationRefusee : public ErreurExecution {
 public:
  AutorisationRefusee() : ErreurExecution("") {}
  // With the platform's own words for it, where they say more than the refusal itself.
  explicit AutorisationRefusee(const std::string& message) : ErreurExecution(message) {}
  const char* genre() const noexcept override { return "AutorisationRefusee"; }
};

// The packet self-check could not build its test packet; `cause` is the failure it wraps.
class PaquetImpossible : public ErreurExecution {
 public:
  explicit PaquetImpossible(const std::string& message, std::exception_ptr cause = nullptr)
      : ErreurExecution(message), cause_(std::move(cause)) {}
  const char* genre() const noexcept override { return "PaquetImpossible"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#undef CAPTURE_MAC_GENRE

// The kind's name of any exception: ours by their own name, others by their demangled type.
std::string nom_genre(const std::exception& e);
// "Genre("message")", as the diagnostic lines show an error.
std::string decrire(const std::exception& e);
// "Genre("message")", for the exception being handled now (inside a catch block).
std::string decrire_courante();

// Writes the exception being handled now (inside a catch block) to `sortie` with a stack:
// the stack of its making for our kinds; for any other, the stack where it was caught.
void ecrire_trace_courante(std::ostream& sortie);

}  // namespace capture_mac
