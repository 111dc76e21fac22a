#include "interne/compteurs.hpp"

#include <map>
#include <mutex>
#include <string>

#include "doublure/controle.h"

namespace doublure {
namespace {

std::mutex verrou;
std::map<std::string, long>& table() {
  static auto* t = new std::map<std::string, long>();  // outlives every static destructor
  return *t;
}

}  // namespace

void naissance(const char* genre) {
  std::lock_guard<std::mutex> g(verrou);
  ++table()[genre];
}

void deces(const char* genre) {
  std::lock_guard<std::mutex> g(verrou);
  --table()[genre];
}

}  // namespace doublure

extern "C" long doublure_vivants(const char* genre) {
  std::lock_guard<std::mutex> g(doublure::verrou);
  if (!genre) {
    long total = 0;
    for (const auto& [nom, n] : doublure::table()) total += n;
    return total;
  }
  auto it = doublure::table().find(genre);
  return it == doublure::table().end() ? 0 : it->second;
}
