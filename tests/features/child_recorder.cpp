// Stands in for the `ostreldesk` child processes in the home window's tests: writes its arguments
// and every standard-input line to "{OSTREL_RECORD_DIR}/{pid}.txt" (one per line, arguments first,
// then "--- stdin"), and exits with 0 at the end of its input or after a "DISCONNECT" line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
    const char *folder = std::getenv("OSTREL_RECORD_DIR");
    if (!folder) return 3;
    const std::string path = std::string(folder) + "/" + std::to_string(getpid()) + ".txt";
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out << "--- stdin\n" << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
        out << line << '\n' << std::flush;
        if (line == "DISCONNECT") break;
    }
    out << "--- end\n";
    return 0;
}
