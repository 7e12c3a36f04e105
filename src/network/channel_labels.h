#pragma once
// Salt labels of the session keys. Both peers must use the same bytes: changing one breaks every
// session with an installation built before the change.

#include <string_view>

namespace ostrel {

// Salt prefix of the secure channel's key (11 ASCII characters, ending in a colon); the session
// ID's UTF-8 bytes follow it in the salt.
inline constexpr std::string_view kChannelSaltLabel = "OSTRELDESK:";

// Salt prefix of the direct media link's key (17 ASCII characters, ending in a colon). It differs
// from the channel label so that the media key never equals the channel key of the same session.
inline constexpr std::string_view kMediaSaltLabel = "OSTRELDESK-MEDIA:";

static_assert(kChannelSaltLabel.size() == 11 && kChannelSaltLabel.back() == ':');
static_assert(kMediaSaltLabel.size() == 17 && kMediaSaltLabel.back() == ':');

} // namespace ostrel
