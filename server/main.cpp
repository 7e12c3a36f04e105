// ostreldesk-rendezvous: rendezvous and relay server, TCP and UDP on one port.

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <system_error>

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "rendezvous_server.h"
#include "server_log.h"
#include "server_metrics.h"
#include "server_options.h"

namespace {

// Every presence registration and relay lane holds a descriptor; the soft limit is often far
// below what the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard limit without privileges: with 1024 soft
    // and 4096 hard the server goes on with 4096. If either call fails, the old limit stays and
    // the server still starts.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Exit codes: 0 for help, version, a configuration check and a stop by signal, 1 when the log file
// or a listening port cannot be opened, 2 for a bad command line.
int main(int argc, char** argv) {
    using namespace ostrel::server;
    // By default, writing to a socket or pipe whose reader has gone ends the process. Ignored, the
    // write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = parseServerOptions(args);
    if (std::holds_alternative<ShowUsage>(parsed)) {
        std::cout << usageText() << std::flush;
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::cout << versionText() << std::flush;
        return 0;
    }
    if (const auto* error = std::get_if<OptionError>(&parsed)) {
        std::cerr << "ostreldesk-rendezvous: " << error->message << "\nTry 'ostreldesk-rendezvous --help'.\n";
        return 2;
    }
    const ServerOptions options = std::get<ServerOptions>(parsed);
    // Returns before the log file is opened or a port is bound, so a configuration can be checked
    // while another instance runs.
    if (options.checkConfig) {
        std::cout << "configuration OK" << (options.configPath.empty() ? "" : " (" + options.configPath + ")") << "\n"
                  << std::flush;
        return 0;
    }
    if (!options.logFile.empty()) {
        std::string error;
        if (!openLogFile(options.logFile, error)) {
            std::cerr << "ostreldesk-rendezvous: cannot open the log file " << error << "\n";
            return 1;
        }
    }
    raiseDescriptorLimit();

    asio::io_context io(1);
    RendezvousServer server(io, options);
    // The callback refers to the server, so the server must be declared first and thus destroyed
    // after the metrics endpoint.
    MetricsEndpoint metrics(io, [&server] { return server.metricsText(); });
    // Handled from before the listening line on: whoever reads that line may stop us at once.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // A signal is caught from here on, but this handler runs only inside io.run(), so one that
    // arrives during the binds waits until then.
    signals.async_wait([&](const std::error_code& ec, int signal) {
        if (ec)
            return;
        logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
        metrics.stop();
        // The SIGHUP wait re-arms itself and would keep run() busy for good; stop() makes it
        // return with that wait still pending.
        io.stop();
    });
    // SIGHUP: log rotation moved the file away; write to a fresh one at the same path.
    asio::signal_set hangups(io, SIGHUP);
    std::function<void(const std::error_code&, int)> onHangup = [&](const std::error_code& ec, int) {
        if (ec)
            return;
        std::string error;
        if (reopenLogFile(error))
            logLine("log file reopened on SIGHUP");
        else
            logLine(LogLevel::error, "cannot reopen the log file " + error);
        // One async_wait serves one signal, so the handler has to arm itself again for the next
        // rotation.
        hangups.async_wait(onHangup);
    };
    hangups.async_wait(onHangup);
    try {
        server.bind();
    } catch (const std::exception& error) {
        logLine(std::string("cannot listen on ") + options.bindAddress + ":" + std::to_string(options.port) + ": " +
                error.what());
        return 1;
    }
    if (options.metricsEnabled) {
        try {
            metrics.listen(options.metricsAddress, options.metricsPort);
        } catch (const std::exception& error) {
            logLine(LogLevel::error, "cannot serve metrics on " + options.metricsAddress + ":" +
                                         std::to_string(options.metricsPort) + ": " + error.what());
            return 1;
        }
    }
    std::printf("ostreldesk-rendezvous listening on %s:%u\n", server.address().to_string().c_str(),
                static_cast<unsigned>(server.port()));
    if (options.metricsEnabled) {
        const auto endpoint = metrics.localEndpoint();
        std::printf("ostreldesk-rendezvous metrics on %s:%u\n", endpoint.address().to_string().c_str(),
                    static_cast<unsigned>(endpoint.port()));
        metrics.start();
    }
    // Standard output to a pipe is buffered in full, so without the flush a supervisor waiting for
    // the listening line would not see it.
    std::fflush(stdout);
    logLine("listening on " + server.address().to_string() + ":" + std::to_string(server.port()) + " (TCP and UDP)");

    server.start();
    io.run();
    return 0;
}
