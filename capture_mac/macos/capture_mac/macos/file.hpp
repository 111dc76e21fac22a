#pragma once
// The serial queue on which a stream delivers its packets. Any thread; never fails.

#include <memory>

namespace capture_mac::macos {

// The label of every delivery queue: the application's identifier, then ".audio".
inline constexpr const char* ETIQUETTE_FILE = "com.quorvel.copilote.audio";

// A new serial delivery queue, or absent (empty) when none can be made, the frameworks' load
// included. The handle releases the queue when its last copy goes.
std::shared_ptr<void> _file_dispatch() noexcept;

}  // namespace capture_mac::macos
