// The monitors of an X display, in the order the core numbers them: the primary monitor first, then
// the others from left to right and top to bottom.
#pragma once

#include <vector>

namespace ostrel::native {

class XConnection;

struct MonitorRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// RandR monitors clipped to the root window; the whole root window when RandR lists none (or is
// missing). Empty only when the connection is lost.
std::vector<MonitorRect> queryMonitors(XConnection &connection);

} // namespace ostrel::native
