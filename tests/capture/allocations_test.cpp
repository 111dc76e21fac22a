#include "allocations_test.hpp"

#include <cstdlib>
#include <new>

namespace capture_mac::essai {
thread_local long allocations_restantes = -1;
thread_local unsigned long allocations_faites = 0;
}  // namespace capture_mac::essai

namespace {
using capture_mac::essai::allocations_restantes;

void* allouer(std::size_t taille) {
  ++capture_mac::essai::allocations_faites;
  if (allocations_restantes == 0) throw std::bad_alloc();
  if (allocations_restantes > 0) --allocations_restantes;
  if (void* p = std::malloc(taille == 0 ? 1 : taille)) return p;
  throw std::bad_alloc();
}
}  // namespace

// The whole test program allocates through these, so that a test can make memory run out on
// its own thread. Every plain form is replaced, so that each block is freed as it was made.
void* operator new(std::size_t taille) {
  return allouer(taille);
}
void* operator new[](std::size_t taille) {
  return allouer(taille);
}
void* operator new(std::size_t taille, const std::nothrow_t&) noexcept {
  try {
    return allouer(taille);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t taille, const std::nothrow_t& n) noexcept {
  return operator new(taille, n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
