#pragma once
/* Controls of the stand-in's ScreenCaptureKit (and of the sound that "other applications"
 * play into it). Everything returns to its default with doublure_sck_reinitialiser().
 *
 * Defaults: one display; no scripted error; every completion handler runs at once (delay 0)
 * on a thread of its own; the content query fails with SCStreamErrorDomain -3801 while the
 * screen-capture permission is not granted (doublure_autorisation_donner), and so does a
 * start; audio comes as 20 ms packets of 32-bit floats, channels one after another (not
 * interleaved), at the configuration's rate and channel count; the sound is a 440 Hz tone
 * at -12 dBFS.
 *
 * As on the platform: a configured rate other than 8000, 16000, 24000 or 48000 Hz is delivered
 * at 48000 Hz, a channel count other than 1 or 2 as 2 (doublure_sck_format overrides both on
 * purpose); and audio reaches the audio outputs only while the stream also has a screen output:
 * without one every audio packet is dropped, counted (DOUBLURE_SCK_PAQUETS_PERDUS) and
 * complained about on standard error, once per start. */

#ifdef __cplusplus
extern "C" {
#endif

/* The calls whose answer can be scripted. */
enum doublure_sck_appel {
  DOUBLURE_SCK_CONTENU = 0,      /* getShareableContentExcludingDesktopWindows:... */
  DOUBLURE_SCK_SORTIE_ECRAN = 1, /* addStreamOutput:type:... with type 0 (screen) */
  DOUBLURE_SCK_SORTIE_AUDIO = 2, /* addStreamOutput:type:... with type 1 (audio) */
  DOUBLURE_SCK_DEMARRAGE = 3,    /* startCaptureWithCompletionHandler: */
  DOUBLURE_SCK_ARRET = 4         /* stopCaptureWithCompletionHandler: */
};

/* Delays of a completion handler besides a number of seconds. */
#define DOUBLURE_JAMAIS (-1.0) /* never called (the handler is kept until the next reset) */
#define DOUBLURE_RETENU (-2.0) /* called when doublure_sck_relacher() is */

/* Stops every live stream without notifying anyone, drops the handlers that still wait for
 * their delay, that are held or that never come (released, never called), waits for every
 * thread of the stand-in's ScreenCaptureKit to end (a handler whose time has come runs first),
 * and puts every setting and counter of this header back to its default. Objects that callers
 * hold, and work already handed to a dispatch queue, are left as they are. */
void doublure_sck_reinitialiser(void);

/* Waits at most `secondes` until every thread of the stand-in's ScreenCaptureKit has ended
 * (the handlers' and stop notifications' threads, and each live stream's producing thread,
 * which ends only with its stream); 1 when they all have, 0 otherwise. */
int doublure_sck_attendre_fils(double secondes);

/* The error that `appel` gives: an NSError of domain `domaine`, code `code` and localized
 * description `texte` (null: none, the platform's generic text then). `domaine` null: no
 * scripted error. For a start or a stop the stream still behaves as without the error (a
 * refused start does not start; a stop with an error still stops). Stays until changed. */
void doublure_sck_erreur(enum doublure_sck_appel appel, const char* domaine, long code,
                         const char* texte);

/* Seconds before the completion handler of `appel` (content, start, stop) runs, or
 * DOUBLURE_JAMAIS, or DOUBLURE_RETENU. Default 0. */
void doublure_sck_delai(enum doublure_sck_appel appel, double secondes);

/* Runs every held handler now, each on a thread of its own; returns how many. */
long doublure_sck_relacher(void);

/* For starts requested from now on: once a start succeeds (after its delay), its completion
 * handler waits until `n` audio packets of that start have been handed to the stream's audio
 * outputs and their callbacks have returned, so that a binding sees packets before the start's
 * answer. Production goes on meanwhile. If the stream is stopped first, the handler runs then;
 * a reset, or the SCStream's release, drops it (released, never called). `n` <= 0: the handler
 * runs at once (default). */
void doublure_sck_reponse_apres_paquets(long n);

/* What the content query gives when it gives no error. */
enum doublure_sck_mode_contenu {
  DOUBLURE_CONTENU_ECRANS = 0,     /* a content whose `displays` holds `ecrans` displays */
  DOUBLURE_CONTENU_SANS_LISTE = 1, /* a content whose `displays` is nil */
  DOUBLURE_CONTENU_AUCUN = 2       /* no content and no error */
};
/* Displays are numbered 1, 2, ... (displayID) in the order of the list, the first
 * 1920 x 1080, the others 1280 x 800. Default: DOUBLURE_CONTENU_ECRANS with 1 display. */
void doublure_sck_contenu(enum doublure_sck_mode_contenu mode, int ecrans);

/* The content filter of the last stream made (initWithFilter:configuration:delegate:) since
 * the last reset: the displayID of its display (0 when none: no stream yet, no filter, or a
 * filter without a display), and how many windows it excludes (-1 when none: no stream yet,
 * no filter, or a nil window array). */
long doublure_sck_ecran_du_flux(void);
long doublure_sck_fenetres_exclues(void);

/* Whether the runtime knows the protocols SCStreamOutput and SCStreamDelegate. With 0, from
 * now on objc_getProtocol gives nil for both, as on a system without them; classes that
 * adopted them keep them. With 1 (and at a reset) they are known again, the same protocol
 * objects. Default: known. */
void doublure_sck_protocoles(int connus);

/* The type encoding that SCStreamOutput declares for stream:didOutputSampleBuffer:ofType:,
 * as a system whose headers differ would: from now on objc_getProtocol("SCStreamOutput")
 * gives a protocol declaring `types` (null: the platform's own protocol and encoding, as at a
 * reset). Classes that adopted an earlier one keep it. */
void doublure_sck_encodage_sortie(const char* types);

/* SCStreamConfiguration setters that do nothing, as on a system that keeps its own values:
 * the getters then give the defaults (capturesAudio NO, sampleRate 48000, channelCount 2).
 * A sum of these bits; 0 (default): every setter works. */
enum doublure_reglage {
  DOUBLURE_REGLAGE_SON = 1,   /* setCapturesAudio: */
  DOUBLURE_REGLAGE_TAUX = 2,  /* setSampleRate: */
  DOUBLURE_REGLAGE_CANAUX = 4 /* setChannelCount: */
};
void doublure_sck_reglages_ignores(int reglages);

/* The delivered audio format. */
enum doublure_type_echantillon {
  DOUBLURE_F32 = 0,
  DOUBLURE_F64 = 1,
  DOUBLURE_I16 = 2,
  DOUBLURE_I32 = 3
};
/* Packets of streams started from now on come in this format rather than the default:
 * `taux` <= 0 and `canaux` <= 0 keep the configuration's rate and channel count; channels
 * are clamped to 1..8. Returns 0, or -1 (with a line on standard error) for a rate that no
 * stream delivers (not a number, infinite, below 1 Hz or above 10 MHz), leaving the format as
 * it was. */
int doublure_sck_format(double taux, int canaux, int entrelace,
                        enum doublure_type_echantillon type);
/* Back to the default format (the configuration's rate and channels, float32 not
 * interleaved). A process whose environment sets DOUBLURE_TAUX_SON (a rate, in Hz, that
 * doublure_sck_format takes) starts instead, and comes back at each reset, with that rate
 * declared, float32 channel after channel, the configuration's channel count (this call still
 * goes back to the configuration's rate). */
void doublure_sck_format_defaut(void);
/* Duration of one audio packet for streams started from now on, in seconds (at least one
 * frame, at most 2^20 frames). Default 0.02. */
void doublure_sck_duree_paquet(double secondes);
/* After a stop is requested, one more audio packet reaches the audio outputs `delai` seconds
 * later, as a last packet does on the platform; negative: none (default). */
void doublure_sck_paquet_tardif(double delai);

/* The sound of "other applications", for streams started from now on. */
void doublure_son_silence(void);
void doublure_son_sinus(double frequence, double amplitude);
/* A WAV file (PCM 8, 16, 24 or 32-bit integers, or 32 or 64-bit floats; any rate and channel
 * count), read now, resampled linearly to the delivered rate; channels are copied when the
 * counts match, averaged into one, or spread from one, and otherwise taken in turn. When
 * `boucle` is 0 the file plays once, then silence. Returns 0, or -1 (with a line on standard
 * error) when the file cannot be read, leaving the sound as it was. */
int doublure_son_wav(const char* chemin, int boucle);
/* A callback that fills `nombre` interleaved frames of `canaux` floats at `taux` Hz;
 * `position` is the index of the first of them since the stream started. It runs on the
 * stream's producing thread. */
typedef void (*doublure_source_son)(void* contexte, float* trames, long nombre, int canaux,
                                    double taux, long long position);
void doublure_son_rappel(doublure_source_son source, void* contexte);

/* Makes every live stream stop as the system stops one: it produces nothing more, and its
 * delegate gets stream:didStopWithError: on a thread of its own with an NSError of `domaine`,
 * `code` and `texte` (null texte: none), or with nil when `domaine` is null. Returns the number
 * of streams stopped. */
long doublure_sck_arreter_flux(const char* domaine, long code, const char* texte);

/* Counters since the last reset. */
enum doublure_sck_compteur {
  DOUBLURE_SCK_REQUETES_CONTENU = 0, /* content queries */
  DOUBLURE_SCK_FLUX_CREES = 1,       /* initWithFilter:configuration:delegate: */
  DOUBLURE_SCK_AJOUTS_AUDIO = 2,     /* addStreamOutput calls for type 1, refused ones included */
  DOUBLURE_SCK_AJOUTS_ECRAN = 3,     /* addStreamOutput calls for type 0, refused ones included */
  DOUBLURE_SCK_DEMARRAGES = 4,       /* startCaptureWithCompletionHandler: calls */
  DOUBLURE_SCK_ARRETS = 5,           /* stopCaptureWithCompletionHandler: calls */
  DOUBLURE_SCK_REPONSES = 6,         /* completion handlers called */
  DOUBLURE_SCK_PAQUETS_AUDIO = 7,    /* audio packets handed to an output */
  DOUBLURE_SCK_IMAGES = 8,           /* screen frames handed to an output */
  DOUBLURE_SCK_NOTIFICATIONS = 9,    /* stream:didStopWithError: calls */
  DOUBLURE_SCK_FLUX_VIVANTS = 10,    /* streams producing now */
  DOUBLURE_SCK_PAQUETS_PERDUS = 11   /* audio packets dropped: the stream had no screen output */
};
long doublure_sck_compte(enum doublure_sck_compteur compteur);

/* The thread (numbered as doublure_fil_courant numbers them) on which the last completion
 * handler of `appel` (content, start or stop) ran; 0 before any. */
long doublure_sck_fil_reponse(enum doublure_sck_appel appel);
/* The thread of the last stop notification; 0 before any. */
long doublure_sck_fil_notification(void);

#ifdef __cplusplus
}
#endif
