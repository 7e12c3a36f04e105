#pragma once
// Where the per-user files live. The names follow the Windows environment variables that the
// product reads on Windows; each one maps onto its Linux counterpart here.

#include <QString>

namespace ostrel {

// The folder that stands in for APPDATA: APPDATA when set and non-empty, else $XDG_CONFIG_HOME,
// else ~/.config. Empty when none of them can be determined.
QString appDataFolder();

// The folder that stands in for LOCALAPPDATA: LOCALAPPDATA when set and non-empty, else
// $XDG_CACHE_HOME, else ~/.cache. Empty when none of them can be determined.
QString localAppDataFolder();

// USERPROFILE when set and non-empty, else HOME; empty when neither is set.
QString userProfileFolder();

// USERNAME when set and non-empty, else USER; empty when neither is set.
QString userName();

// The product's per-user store folder: "OstrelDesk" inside appDataFolder(), or inside the
// current directory when no APPDATA stand-in can be determined. Not created here.
QString storeFolder();

// Joins a folder and a relative name with the native separator (never by concatenating "\").
QString joinPath(const QString &folder, const QString &name);

} // namespace ostrel
