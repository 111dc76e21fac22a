#pragma once
// Blocks-ABI completion handlers as the stand-in receives them: the literal's public layout,
// and a heap copy that the stand-in owns until the handler has run (or is dropped).

#include <utility>

extern "C" {
// The Blocks runtime (Debian's libBlocksRuntime).
void* _Block_copy(const void* bloc);
void _Block_release(const void* bloc);
}

namespace doublure::blocs {

struct Descripteur {
  unsigned long reserve;
  unsigned long taille;
};

struct Litteral {
  void* isa;
  int drapeaux;
  int reserve;
  void (*invoquer)(void*, ...);
  Descripteur* descripteur;
};

// A copy made with _Block_copy and released with _Block_release when it goes. Counted live as
// "bloc", so that a test sees a handler kept for ever being dropped.
class Copie {
 public:
  Copie() = default;
  explicit Copie(const void* bloc);
  Copie(const Copie&) = delete;
  Copie& operator=(const Copie&) = delete;
  Copie(Copie&& autre) noexcept : bloc_(std::exchange(autre.bloc_, nullptr)) {}
  ~Copie();
  explicit operator bool() const { return bloc_ != nullptr; }

  // Calls the block with its declared arguments, as the compiler calls it.
  template <class... A>
  void appeler(A... args) const {
    if (!bloc_) return;
    auto* l = static_cast<Litteral*>(bloc_);
    reinterpret_cast<void (*)(void*, A...)>(l->invoquer)(bloc_, args...);
  }

 private:
  void* bloc_ = nullptr;
};

}  // namespace doublure::blocs
