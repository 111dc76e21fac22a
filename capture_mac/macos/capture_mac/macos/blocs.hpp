#pragma once
// Completion handlers as block literals of the Blocks ABI, built in C++: the literal's head,
// then a shared_ptr to the handler's state. When the platform copies the block to keep it past
// the call, the copy helper gives the copy its own counted reference and the dispose helper
// drops it, so a handler that runs after its waiter gave up still finds its state alive.

#include <memory>
#include <new>

#include "capture_mac/macos/chargeur.hpp"

namespace capture_mac::macos {

inline constexpr int BLOCK_HAS_COPY_DISPOSE = 1 << 25;
inline constexpr int BLOCK_HAS_SIGNATURE = 1 << 30;

struct DescripteurBloc {
  unsigned long reserve;
  unsigned long taille;
  void (*copier)(void* destination, void* source);
  void (*liberer)(void* bloc);
  const char* signature;
};

struct EnTeteBloc {
  void* isa;
  int drapeaux;
  int reserve;
  void (*invoquer)();
  const DescripteurBloc* descripteur;
};
static_assert(sizeof(EnTeteBloc) == 32, "the Blocks ABI head is 32 bytes on 64-bit platforms");

// A block literal on the stack. Calling the block calls `Etat::terminer(arguments...)`, which
// must not throw; `Etat::SIGNATURE` is the block's type encoding. The literal must outlive the
// call that receives it; the platform copies it if it keeps it.
template <class Etat, class... A>
class LitteralBloc {
 public:
  LitteralBloc(const Cadre& c, std::shared_ptr<Etat> etat) noexcept
      : litteral_{{c.NSConcreteStackBlock, BLOCK_HAS_COPY_DISPOSE | BLOCK_HAS_SIGNATURE, 0,
                   reinterpret_cast<void (*)()>(&invoquer), &DESCRIPTEUR},
                  std::move(etat)} {}
  LitteralBloc(const LitteralBloc&) = delete;
  LitteralBloc& operator=(const LitteralBloc&) = delete;

  // What the platform receives as the block argument.
  void* pointeur() noexcept { return &litteral_; }

 private:
  struct Litteral {
    EnTeteBloc tete;
    std::shared_ptr<Etat> etat;
  };

  static void invoquer(Litteral* bloc, A... arguments) noexcept {
    bloc->etat->terminer(arguments...);
  }
  static void copier(void* destination, void* source) noexcept {
    // The runtime has already copied the bytes: the copy's state is built anew over them.
    auto* d = static_cast<Litteral*>(destination);
    ::new (static_cast<void*>(&d->etat))
        std::shared_ptr<Etat>(static_cast<const Litteral*>(source)->etat);
  }
  static void liberer(void* bloc) noexcept {
    static_cast<Litteral*>(bloc)->etat.~shared_ptr<Etat>();
  }

  static inline const DescripteurBloc DESCRIPTEUR{0, sizeof(Litteral), &copier, &liberer,
                                                  Etat::SIGNATURE};
  Litteral litteral_;
};

}  // namespace capture_mac::macos
