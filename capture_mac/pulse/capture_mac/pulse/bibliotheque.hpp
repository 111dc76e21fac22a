#pragma once
// libpulse, opened with the dynamic loader on first use: the component links no sound library,
// so that it loads and runs where no sound server is installed, and only a session's start
// fails there, with a message that says what is missing.

#include <pulse/pulseaudio.h>

#include <type_traits>

namespace capture_mac::pulse {

// The functions the session calls, one line each.
#define CAPTURE_PULSE_FONCTIONS(X)          \
  X(pa_strerror)                            \
  X(pa_rtclock_now)                         \
  X(pa_mainloop_new)                        \
  X(pa_mainloop_free)                       \
  X(pa_mainloop_get_api)                    \
  X(pa_mainloop_set_poll_func)              \
  X(pa_mainloop_iterate)                    \
  X(pa_mainloop_quit)                       \
  X(pa_context_new)                         \
  X(pa_context_unref)                       \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_get_state)                   \
  X(pa_context_errno)                       \
  X(pa_context_set_state_callback)          \
  X(pa_context_rttime_new)                  \
  X(pa_context_get_server_info)             \
  X(pa_context_get_sink_info_by_name)       \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_move_source_output_by_index) \
  X(pa_context_get_sink_info_by_index)      \
  X(pa_context_get_source_info_by_index)    \
  X(pa_channel_map_equal)                   \
  X(pa_operation_get_state)                 \
  X(pa_operation_cancel)                    \
  X(pa_operation_unref)                     \
  X(pa_stream_new)                          \
  X(pa_stream_unref)                        \
  X(pa_stream_connect_record)               \
  X(pa_stream_disconnect)                   \
  X(pa_stream_get_state)                    \
  X(pa_stream_get_index)                    \
  X(pa_stream_get_device_index)             \
  X(pa_stream_set_state_callback)           \
  X(pa_stream_set_read_callback)            \
  X(pa_stream_set_moved_callback)           \
  X(pa_stream_peek)                         \
  X(pa_stream_drop)

struct Pulse {
#define CAPTURE_PULSE_CHAMP(nom) std::add_pointer_t<decltype(::nom)> nom = nullptr;
  CAPTURE_PULSE_FONCTIONS(CAPTURE_PULSE_CHAMP)
#undef CAPTURE_PULSE_CHAMP
};

// The library's name as handed to the loader.
inline constexpr const char* NOM_BIBLIOTHEQUE = "libpulse.so.0";

// Opens the library on first use and returns its functions; later calls return at once. Safe
// from several threads. Fails with ErreurExecution naming the library or symbol that is
// missing; a failed load is tried again by the next call. The library is never closed.
const Pulse& charger();

// Test-only: the loader opens `nom` instead (nullptr: the library's own name; the text must
// outlive its use, a literal), from the next use on. Functions loaded before stay valid.
namespace essais {
void deplacer(const char* nom);
}  // namespace essais

}  // namespace capture_mac::pulse
