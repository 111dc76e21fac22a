#pragma once
/* Controls of the stand-in's IOKit power notifications (IORegisterForSystemPower and its
 * companions): the system's sleep and wake, as the root power domain tells its clients.
 * Everything returns to its default with doublure_energie_reinitialiser().
 *
 * Defaults: registration accepted; awake. Each registration gets its messages on the queue
 * that IONotificationPortSetDispatchQueue gave its port, one at a time, with a notification id
 * of its own as argument; none before a queue is set. A registration, its port and the queue
 * that the port holds are the platform's for the process: doublure_vivants does not count
 * them, and doublure_files_attendre_fin does not wait for that queue's thread. */

#ifdef __cplusplus
extern "C" {
#endif

/* Registration accepted again, counters at 0. Registrations held are kept. */
void doublure_energie_reinitialiser(void);
/* While `refuser` is non-zero, IORegisterForSystemPower returns 0 (MACH_PORT_NULL). */
void doublure_energie_refuser(int refuser);
/* Registrations held now (neither deregistered nor with their port destroyed). */
long doublure_energie_inscriptions(void);

/* What a sleep does to the streams that produce. */
enum doublure_veille {
  DOUBLURE_VEILLE_GEL = 0,  /* frozen (doublure_sck_geler, sound and frames): they deliver
                               nothing more and tell nobody */
  DOUBLURE_VEILLE_ARRET = 1 /* the system stops them: SCStreamErrorDomain -3821, and the
                               sleep waits for the stand-in's threads to end (at most 5 s),
                               so that every stop notification has been handled */
};
/* The system goes to sleep: each registration gets kIOMessageCanSystemSleep, then
 * kIOMessageSystemWillSleep; each message is waited for until its callback has returned (at
 * most 5 s), then the streams go as `veille` says. Returns the messages whose callback ran. */
long doublure_energie_dormir(enum doublure_veille veille);
/* The system wakes: the streams that exist stay silent for good and tell nobody, as the
 * platform's often do after a wake, while streams started from now on deliver (the freeze is
 * lifted); then kIOMessageSystemWillPowerOn and kIOMessageSystemHasPoweredOn, each waited for
 * the same way. Returns the messages whose callback ran. */
long doublure_energie_reveiller(void);

/* A whole sleep as a Mac goes through it, for the cases that a single dormir/reveiller pair
 * cannot show. */
enum doublure_moment_arret {
  DOUBLURE_ARRET_JAMAIS = 0,  /* the streams freeze through the sleep and never tell */
  DOUBLURE_ARRET_AVANT = 1,   /* the system stops them before the first sleep message */
  DOUBLURE_ARRET_PENDANT = 2, /* ... once every client has been told of the sleep */
  DOUBLURE_ARRET_APRES = 3    /* frozen through the sleep, stopped once the wake's messages
                                 have been handled */
};
struct doublure_scenario_veille {
  int forcee;                       /* a forced sleep (lid closed, battery low): "will sleep"
                                       comes alone, without "can sleep" */
  enum doublure_moment_arret arret; /* when the streams' stop is reported, if ever */
  long code;                        /* its code in SCStreamErrorDomain; 0 means -3821, the
                                       system's own stop */
  double duree;                     /* how long the system sleeps, in seconds */
  int horloge_mac;                  /* non-zero: the monotonic clock counts the time asleep, as
                                       a Mac's does; zero: it stops, as Linux's does */
  void (*avancer)(double secondes); /* moves the clock of the code under test: called once
                                       with `duree` while asleep when horloge_mac is set, never
                                       otherwise; may be null */
};
/* Sleep and wake as `scenario` says: the stop reported when it says (its handlers waited for,
 * at most 5 s), "can sleep" unless forced, "will sleep", the streams frozen, the time asleep,
 * then the wake as doublure_energie_reveiller. Returns the messages whose callback ran. */
long doublure_energie_veille(const struct doublure_scenario_veille* scenario);

/* Counters since the last reset. */
enum doublure_energie_compteur {
  DOUBLURE_ENERGIE_MESSAGES = 0,    /* messages whose callback ran */
  DOUBLURE_ENERGIE_A_PERMETTRE = 1, /* sleep messages sent, which wait for IOAllowPowerChange */
  DOUBLURE_ENERGIE_PERMIS = 2,      /* of those, allowed before their callback returned */
  DOUBLURE_ENERGIE_NON_PERMIS = 3,  /* of those, not allowed then (or never delivered): a
                                       sleep that the client held back */
  DOUBLURE_ENERGIE_PERMIS_INDUS = 4 /* IOAllowPowerChange for no sleep message waiting: an
                                       unknown port or id, a wake message, or a second time */
};
long doublure_energie_compte(enum doublure_energie_compteur compteur);

#ifdef __cplusplus
}
#endif
