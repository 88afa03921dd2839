// The two kinds of atomic file write: what a written file promises after a kill or a power cut.
#pragma once

namespace tl::platform {

// What a replaced file promises once the write has returned. Both kinds leave the old or the new
// file whole after a kill at any instant (the new one is renamed over the old one).
enum class WriteKind {
  // The file and then its folder entry are flushed to the disk before the write returns, so a
  // power cut keeps it. For what only this PC holds: settings, keys, the trust file, the message
  // store, installs and the updater's state.
  Durable,
  // No flush: the system writes it back when it likes. For what the program writes again on its
  // next pass or sync (answers, status and live documents, cached pictures). A power cut may
  // leave the version before, or on some file systems an empty file, which that next write
  // replaces. Each flush is a cache flush of the disk the game streams from.
  Replaced,
};

}  // namespace tl::platform

namespace tl {
using platform::WriteKind;
}  // namespace tl
