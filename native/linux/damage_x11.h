// Which parts of each monitor changed since it was last captured, learned from the X Damage
// extension on a connection of the tracker's own.
//
// Thread-safe: the capture worker marks captures and any thread may ask, for instance a pacing
// timer on another thread than the one that captures. Nothing happens before the first question:
// until then no connection is opened and captures only pay a check of an atomic flag.
#pragma once

#include "monitors_x11.h"
#include "ostreldesk_core.h"
#include "services.h"

#include <cstdint>

namespace ostrel::native {

class DamageTracker : public ChangeTracker {
public:
    static DamageTracker &instance();

    // The bounding box of the changes to monitor `display` since its last capture, relative to
    // the monitor's top left and in its own pixels; empty (width 0) when nothing changed. A
    // monitor that was never captured, or whose geometry may have changed since, counts as
    // changed all over (width and height UINT32_MAX when its size is unknown). Status
    // OSTRELDESK_STATUS_UNSUPPORTED without the extension, NO_DISPLAY without a display.
    std::int32_t changedArea(std::uint32_t display, _OstrelRectNative &area) override = 0;

    // Called by a capture right before it reads the pixels of `monitor`: changes up to this point
    // are in the picture, later ones count for the next capture.
    virtual void beginCapture(std::uint32_t display, const MonitorRect &monitor) = 0;
    // The capture that began did not produce a picture: the monitor counts as changed again.
    virtual void captureFailed(std::uint32_t display) = 0;

    // The tracker's connection, to wait on while `display` stands still (see
    // ostreldesk_display_change_descriptor): every damage report and layout change arrives on it.
    std::int32_t changeDescriptor(std::uint32_t display, std::int32_t &descriptor) override = 0;
};

} // namespace ostrel::native
