#pragma once
// The process-wide status record that every recorder shares: the alert for the user, the
// permission request, the run of failed starts, and the system's sleeps.

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "annotations.hpp"
#include "partage.hpp"

namespace capture_mac {

// Process-wide status record, shared by every recorder.
struct EtatCapture {
  // The alert text to show (points at one of the two messages), or null when capture is fine.
  std::atomic<const char*> alerte{nullptr};
  // Whether the recording permission has been requested in this process.
  std::atomic<bool> demande_faite{false};
  // When the current run of failed start attempts began, on the clock with sleeps taken out
  // (eveille), or absent.
  Partage<std::optional<double>> echecs_depuis;
  // Monotonic time (horloge) of the system's last wake from sleep; -HUGE_VAL when none.
  std::atomic<double> reveil{-HUGE_VAL};
  // Set from the system's "will sleep" until its "has powered on": the stop the sleep causes
  // is expected.
  std::atomic<bool> en_sommeil{false};

  // The platform's power watcher tells of each sleep and wake with the clock's reading, on
  // one thread of its own.
  void noter_sommeil(double maintenant) noexcept;
  void noter_reveil(double maintenant) noexcept;
  // `maintenant` with every sleep that this process saw taken out, the one under way
  // included: a duration between two such readings never holds a sleep. A Mac's clock counts
  // the time asleep, Linux's does not; a sleep measured on that same clock from "will sleep"
  // to "has powered on" is therefore its length on a Mac and about nothing on Linux, and
  // taking it out is right on both.
  double eveille(double maintenant) const noexcept;
  // No sleep under way and none counted, as the process begins (tests).
  void oublier_sommeils() noexcept;

 private:
  mutable std::mutex verrou_sommeils_;
  // Behind verrou_sommeils_: whether a sleep is under way, when it began, and the time asleep
  // of every sleep ended.
  bool dort_ CAPTURE_GARDE_PAR(verrou_sommeils_) = false;
  double endormi_a_ CAPTURE_GARDE_PAR(verrou_sommeils_) = 0.0;
  double sommeils_ CAPTURE_GARDE_PAR(verrou_sommeils_) = 0.0;
};
extern EtatCapture _etat;

// The alert text for the user, or absent when capture is fine. Never waits.
std::optional<std::string_view> alerte();

}  // namespace capture_mac
