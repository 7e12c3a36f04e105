// The texts by which this installation is known: device ID, temporary password, versions.
#pragma once

namespace ostrel::native {

// OSTRELDESK_PEER_ID when it is exactly nine ASCII digits; otherwise nine digits, first one 1 to
// 9, derived from the host name and the user name so that it stays the same for this machine and
// account (the same derivation the application uses when the core is missing, so the ID does not
// change with the core's availability). The pointer stays valid while the library is loaded.
const char *localId();

// Eight characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", drawn from a CSPRNG once per load.
// Empty if no secure randomness is available, which callers treat as "no password".
const char *temporaryPassword();

} // namespace ostrel::native
