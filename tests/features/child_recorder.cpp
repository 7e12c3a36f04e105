// Stands in for the `ostreldesk` child processes in the home window's tests: writes its arguments
// and every standard-input line to "{OSTREL_RECORD_DIR}/{pid}.txt" (one per line, arguments first,
// then "--- stdin"), and exits with 0 at the end of its input or after a "DISCONNECT" line, or on
// SIGUSR1, as a session that ends by itself. With
// OSTREL_RECORD_AUTHENTICATED set it reports an authenticated viewer at once, as a host session
// does once its viewer is in; with OSTREL_RECORD_DESKTOP_REFUSED it then reports that the desktop
// refused to be shared once it has read its two start lines, as a host session on a Wayland
// desktop whose user declined does (before it ends).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <csignal>

int main(int argc, char **argv) {
    const char *folder = std::getenv("OSTREL_RECORD_DIR");
    if (!folder) return 3;
    const std::string path = std::string(folder) + "/" + std::to_string(getpid()) + ".txt";
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out << "--- stdin\n" << std::flush;
    if (std::getenv("OSTREL_RECORD_AUTHENTICATED")) std::cout << "OSTRELDESK_AUTHENTICATED" << std::endl;
    std::signal(SIGUSR1, [](int) { std::_Exit(0); });
    const bool refused = std::getenv("OSTREL_RECORD_DESKTOP_REFUSED") != nullptr;
    std::string line;
    int lines = 0;
    while (std::getline(std::cin, line)) {
        out << line << '\n' << std::flush;
        if (line == "DISCONNECT") break;
        // A host session's two start lines (passwords, session secret) taken, as the real one does.
        if (refused && ++lines == 2) std::cout << "OSTRELDESK_DESKTOP_REFUSED" << std::endl;
    }
    out << "--- end\n";
    return 0;
}
