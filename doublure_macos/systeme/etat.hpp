#pragma once
// Each area of the system half puts itself back to its defaults.

namespace doublure::systeme {

void reinitialiser_autorisation();
void reinitialiser_version();
void reinitialiser_files();

}  // namespace doublure::systeme
