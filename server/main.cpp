// ostreldesk-rendezvous: rendezvous and relay server, TCP and UDP on one port.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "rendezvous_server.h"
#include "server_log.h"
#include "server_options.h"

namespace {

// Every presence registration and relay lane holds a descriptor; the soft limit is often far
// below what the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ostrel::server;
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = parseServerOptions(args);
    if (std::holds_alternative<ShowUsage>(parsed)) {
        std::cout << usageText() << std::flush;
        return 0;
    }
    if (const auto* error = std::get_if<OptionError>(&parsed)) {
        std::cerr << "ostreldesk-rendezvous: " << error->message << "\nTry 'ostreldesk-rendezvous --help'.\n";
        return 2;
    }
    const ServerOptions options = std::get<ServerOptions>(parsed);
    raiseDescriptorLimit();

    asio::io_context io(1);
    RendezvousServer server(io, options);
    // Handled from before the listening line on: whoever reads that line may stop us at once.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int signal) {
        if (ec)
            return;
        logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
        io.stop();
    });
    try {
        server.bind();
    } catch (const std::exception& error) {
        logLine(std::string("cannot listen on ") + options.bindAddress + ":" + std::to_string(options.port) + ": " +
                error.what());
        return 1;
    }
    std::printf("ostreldesk-rendezvous listening on %s:%u\n", server.address().to_string().c_str(),
                static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    logLine("listening on " + server.address().to_string() + ":" + std::to_string(server.port()) + " (TCP and UDP)");

    server.start();
    io.run();
    return 0;
}
