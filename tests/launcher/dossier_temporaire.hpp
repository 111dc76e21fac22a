#pragma once
// A fresh folder under the system's temporary folder, removed with all it holds.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace essai {

class DossierTemporaire {
 public:
  explicit DossierTemporaire(const std::string& prefixe) {
    std::string modele = (std::filesystem::temp_directory_path() / (prefixe + "-XXXXXX")).string();
    if (!mkdtemp(modele.data())) throw std::system_error(errno, std::generic_category(), modele);
    // The temporary folder may itself be reached through a link (/tmp on a Mac).
    chemin_ = std::filesystem::canonical(modele);
  }
  DossierTemporaire(const DossierTemporaire&) = delete;
  DossierTemporaire& operator=(const DossierTemporaire&) = delete;
  ~DossierTemporaire() {
    std::error_code ignore;
    std::filesystem::remove_all(chemin_, ignore);
  }

  const std::filesystem::path& chemin() const { return chemin_; }

 private:
  std::filesystem::path chemin_;
};

}  // namespace essai
