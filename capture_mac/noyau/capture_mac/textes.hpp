#pragma once
// What the capture says of itself and when it tries again: the names and alerts of each
// platform's capture, and the delays of the retry and watchdog policy.

#include <string_view>

namespace capture_mac {

// Display name of this sound source, for the assistant.
inline constexpr std::string_view NOM = "son du Mac";
// Seconds from the beginning of one start attempt to the earliest next one.
inline constexpr double REESSAI = 30.0;
inline constexpr std::string_view MESSAGE_AUTORISATION =
    "Je n'entends pas ton interlocuteur : macOS ne laisse pas encore Quorvel capter le son des "
    "autres applis. Ouvre R\u00e9glages Syst\u00e8me \u203a Confidentialit\u00e9 et "
    "s\u00e9curit\u00e9 \u203a Enregistrement de l'\u00e9cran et audio syst\u00e8me "
    "(\u00ab Enregistrement de l'\u00e9cran \u00bb avant macOS 15), active Quorvel, puis quitte "
    "et relance Quorvel.";
inline constexpr std::string_view MESSAGE_PANNE =
    "Je n'arrive pas \u00e0 capter le son du Mac pour le moment. Si \u00e7a dure, quitte et "
    "relance Quorvel.";
// The same, for a computer whose sound comes through a sound server (Linux).
inline constexpr std::string_view NOM_SERVEUR_SON = "son de l'ordinateur";
inline constexpr std::string_view MESSAGE_AUTORISATION_SERVEUR_SON =
    "Je n'entends pas ton interlocuteur : le serveur de son ne laisse pas Quorvel capter le son "
    "des autres applis. V\u00e9rifie les droits d'acc\u00e8s \u00e0 PulseAudio (ou PipeWire), "
    "puis quitte et relance Quorvel.";
inline constexpr std::string_view MESSAGE_PANNE_SERVEUR_SON =
    "Je n'arrive pas \u00e0 capter le son de l'ordinateur pour le moment. V\u00e9rifie que le "
    "serveur de son (PulseAudio ou PipeWire) tourne. Si \u00e7a dure, quitte et relance "
    "Quorvel.";
// What the capture says of itself: to the user (its name, its alerts) and on standard error.
struct Textes {
  std::string_view nom;           // the sound source's display name
  std::string_view autorisation;  // the alert while capture is not allowed
  std::string_view panne;         // the alert once capture has failed for a while
};
inline constexpr Textes TEXTES_MAC{NOM, MESSAGE_AUTORISATION, MESSAGE_PANNE};
inline constexpr Textes TEXTES_SERVEUR_SON{NOM_SERVEUR_SON, MESSAGE_AUTORISATION_SERVEUR_SON,
                                           MESSAGE_PANNE_SERVEUR_SON};
// After failures lasting more than this, the user is told that capture is failing.
inline constexpr double DUREE_PANNE = 60.0;
// Retry delay after a stop that the system reports for any other cause.
inline constexpr double REESSAI_APRES_ARRET = 5.0;
// A platform's retry delays, in seconds.
struct Reessais {
  double essai;        // from the beginning of one start attempt to the earliest next one
  double apres_refus;  // from a stop for a refusal, or by the user, or from the beginning of an
                       // attempt refused at its start, to the next attempt
  double apres_arret;  // from any other stop, or a stream let go for its silence
};
inline constexpr Reessais REESSAIS_MAC{REESSAI, REESSAI, REESSAI_APRES_ARRET};
// A local sound server that is down or restarting is back within a second or so: it is tried
// again at that pace. A refused access is a matter of rights, which do not change by
// themselves: tried again at the Mac's pace.
inline constexpr double REESSAI_SERVEUR_SON = 1.0;
inline constexpr Reessais REESSAIS_SERVEUR_SON{REESSAI_SERVEUR_SON, REESSAI, REESSAI_SERVEUR_SON};
// A live stream that delivers nothing at all (no sound, no screen frame) for longer than this
// has frozen without a word: it is let go and started afresh.
inline constexpr double LIMITE_SILENCE_FLUX = 15.0;
// After restarts whose new stream again delivers nothing, the limit doubles up to this.
inline constexpr double LIMITE_SILENCE_MAXIMALE = 300.0;
// A stream held across a sleep is started afresh this long after the system's wake.
inline constexpr double RELANCE_APRES_REVEIL = 2.0;

}  // namespace capture_mac
