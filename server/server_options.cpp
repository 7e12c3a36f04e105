/*
 * Turns the command line and an optional configuration file into one ServerOptions value, or into
 * a request for help, for the version, or an error text. Both sources go through one table of
 * setters, each of which parses its text, writes into the ServerOptions object the table was built
 * for and reports success as a bool. The command line is first only split into names and values;
 * the file's settings are then applied to a fresh object, and the collected pairs after them, so
 * that the later write wins. Because the setters refer to that object, it has to stay alive and in
 * place while its table is in use.
 */
#include "server_options.h"

#include "redis_client.h"

#include <asio/ip/address.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrel::server {
namespace {

// The whole text has to be a decimal number from min to max, both included. from_chars skips no
// blanks and takes no sign for an unsigned type, so " 5" and "+5" fail, as does empty text.
std::optional<uint64_t> parseCount(std::string_view text, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too big for 64 bits sets ec. Comparing end catches trailing characters: "12k"
    // parses as 12 but stops before the "k", and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Durations are given in seconds, with an optional fraction ("0.25") so tests can use short limits.
// A positive decimal number without sign or exponent, at most `max`.
std::optional<double> parsePositive(std::string_view text, double max) {
    // from_chars for double would also take "-1", "1e5", "inf" and "nan"; letting only digits and
    // dots through rules these out beforehand.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The filter above still passes "1.2.3", where parsing stops at the second dot and the end
    // check fails, and ".", which holds no digit and sets ec. Zero is refused here too, so no
    // duration or rate can be switched off with 0.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 || value > max)
        return std::nullopt;
    return value;
}

// Accepts up to 86,400 seconds, which is one day; "0.25" becomes 250 ms.
std::optional<Millis> parseSeconds(std::string_view text) {
    const auto seconds = parsePositive(text, 86'400);
    if (!seconds)
        return std::nullopt;
    // Rounding instead of truncating keeps a product that lands just under a whole number, such as
    // 249.9999, from losing a millisecond.
    const auto millis = static_cast<int64_t>(std::llround(*seconds * 1000));
    // A positive value below half a millisecond rounds to 0, for example "0.0004"; raising it to 1
    // keeps a setting that passed as positive from becoming a zero duration.
    return Millis(millis < 1 ? 1 : millis);
}

// Splits at the last colon, since an IPv6 address contains colons itself: "[::1]:9090" gives the
// host "[::1]", then "::1" once the brackets are dropped, and the port 9090.
std::optional<std::pair<std::string, uint16_t>> parseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Port 0 is within range and stands for a free port chosen at listen time.
    const auto port = parseCount(text.substr(colon + 1), 0, 65535);
    std::error_code ec;
    // Only literal addresses pass, nothing is resolved, so "localhost:9090" is refused, as is
    // ":9090" with its empty host. The error_code overload reports a bad address without throwing.
    asio::ip::make_address(std::string(host), ec);
    if (!port || ec)
        return std::nullopt;
    return std::make_pair(std::string(host), static_cast<uint16_t>(*port));
}

}  // namespace

// The defaults named here are typed by hand: when an initialiser in ServerLimits, ClusterOptions
// or ServerOptions changes, or an option joins the table, this text has to be changed along with
// it. The raw literal ends at the first closing parenthesis directly followed by a double quote,
// so the text must not contain that pair.
std::string usageText() {
    return R"(Usage: ostreldesk-rendezvous [OPTIONS]

Rendezvous and relay server of OstrelDesk. Serves TCP and UDP on the same port.

Options (a value follows as the next argument or after "="):
  --bind ADDRESS                      address to listen on (default 0.0.0.0)
  --port PORT                         TCP and UDP port (default 21116); 0 picks a free port
  --max-line-length BYTES             longest request line, line feed included (default 512)
  --hello-timeout SECONDS             time allowed for the hello line (default 5)
  --read-timeout SECONDS              time allowed for the request line after the hello (default 10)
  --max-connections-per-address N     concurrent TCP connections from one address, presence
                                      connections not included (default 128)
  --max-connections-per-network N     the same for one IPv4 /24 or IPv6 /64 network (default 512)
  --max-pending-connections N         connections that have not sent their request yet, over all
                                      addresses; the oldest of the busiest network makes room for
                                      a newer one (default 1024, at most a quarter of the
                                      descriptor limit)
  --max-presence-per-address N        presence connections from one address (default 512)
  --max-sessions-per-address N        live sessions created from one address (default 32)
  --max-relays-per-address N          relay lanes open from one address (default 64)
  --approval-window SECONDS           time for the host to accept or reject a session (default 60)
  --unpaired-lane-wait SECONDS        time a relay lane waits for its partner, and an accepted
                                      session for its first lane (default 60)
  --presence-timeout SECONDS          silence after which a host registration is dropped (default 75)
  --presence-live-window SECONDS      a registration heard from within this time is not displaced
                                      by one from another address (default 35)
  --incoming-per-second N             session requests announced to one host per second, in bursts
                                      of up to twice that; further ones are refused (default 5)
  --lookups-per-second N              LOOKUPs answered for one address per second, in bursts of
                                      up to five times that; further ones are refused (default 20)
  --keepalive-idle SECONDS            TCP keep-alive probes on presence connections and relay lanes
                                      after this much silence; a peer that does not answer is
                                      dropped after about twice this (default 45)
  --udp-relay-grace SECONDS           delay before the UDP relay is offered, so that a direct
                                      path can win (default 1)
  --max-udp-endpoints-per-address N   UDP endpoints registered from one address (default 64)
  --udp-peer-timeout SECONDS          media is relayed to a UDP endpoint only while it has sent
                                      something within this time (default 5)
  --udp-session-rate BYTES            media bytes per second relayed over UDP for one session
                                      (default 8388608)
  --log-lines-per-second N            log lines caused by one address per second, in bursts of up
                                      to ten times that; the rest are counted (default 2)
  --metrics ADDRESS:PORT              serve Prometheus metrics over plain HTTP at GET /metrics
                                      (default off; IPv6 addresses in brackets)
  --log-file PATH                     write log lines to this file instead of standard error;
                                      SIGHUP reopens it
  --config PATH                       read settings from this file first; the command line wins
  --check-config                      check the settings (file and command line) and exit
  --version                           show the version

Cluster (several nodes behind one address, sharing their state through Redis):
  --redis URL                         join the cluster whose state is kept by this Redis server,
                                      for example redis://127.0.0.1:6379/0 (a password goes as
                                      redis://:PASSWORD@HOST:PORT); without it the server runs alone
  --cluster-bind ADDRESS              address of the node-to-node listener (default: --bind)
  --cluster-port PORT                 port of the node-to-node listener, TCP and UDP (default 0:
                                      a free port)
  --cluster-address HOST              address other nodes use to reach this one (default: the
                                      node-to-node bind address, 127.0.0.1 for a wildcard one)
  --cluster-secret-file PATH          file holding the secret that authenticates nodes to each
                                      other; without it the first node stores a random one in Redis
  --node-ttl SECONDS                  how long a node's entry outlives its last refresh (default 15)

  --help                              show this text

The configuration file holds one "name = value" per line, names as the long options above without
"--" (for example "port = 21116"); blank lines and lines starting with "#" are ignored.

Once listening, one line "ostreldesk-rendezvous listening on ADDRESS:PORT" is printed on
standard output, followed by "ostreldesk-rendezvous metrics on ADDRESS:PORT" when metrics are
served; log lines go to standard error (or the log file), with a level, in the journal's
conventions. SIGINT or SIGTERM stops the server.
)";
}

namespace {

using Setter = std::function<bool(std::string_view)>;
using OptionTable = std::vector<std::pair<std::string_view, Setter>>;

// Every option that takes a value, bound to the field it sets. The same table serves the command
// line and the configuration file, so that each option can be given in either.
OptionTable optionTable(ServerOptions& options) {
    ServerLimits& limits = options.limits;

    // Makes a setter for a whole number between two inclusive bounds. The field is written only
    // after the text has passed, so a refused value leaves the earlier one in place.
    auto count = [](size_t& target, uint64_t min, uint64_t max) -> Setter {
        return [&target, min, max](std::string_view text) {
            const auto value = parseCount(text, min, max);
            if (value)
                target = static_cast<size_t>(*value);
            return value.has_value();
        };
    };
    // Fractions are allowed, so 0.5 means one event every two seconds; the upper bound is a
    // million per second and zero is refused.
    auto rate = [](double& target) -> Setter {
        return [&target](std::string_view text) {
            const auto value = parsePositive(text, 1'000'000);
            if (value)
                target = *value;
            return value.has_value();
        };
    };
    // The resulting range is 1 ms to one day, as parseSeconds enforces it.
    auto seconds = [](Millis& target) -> Setter {
        return [&target](std::string_view text) {
            const auto value = parseSeconds(text);
            if (value)
                target = *value;
            return value.has_value();
        };
    };
    // The setters outlive this call, yet capture by reference: that works because `options` and
    // `limits` are themselves references to the caller's object. Capturing a local value such as a
    // counter the same way would leave a dangling reference.
    return OptionTable{
        {"--bind",
         [&](std::string_view text) {
             // The parse serves only as a check, and the text itself is what gets stored. A host
             // name fails here, because make_address takes literal addresses only.
             std::error_code ec;
             asio::ip::make_address(std::string(text), ec);
             if (ec)
                 return false;
             options.bindAddress = std::string(text);
             return true;
         }},
        {"--port",
         [&](std::string_view text) {
             const auto value = parseCount(text, 0, 65535);
             if (value)
                 options.port = static_cast<uint16_t>(*value);
             return value.has_value();
         }},
        {"--max-line-length", count(limits.maxLineLength, 16, 65536)},
        {"--hello-timeout", seconds(limits.helloTimeout)},
        {"--read-timeout", seconds(limits.readTimeout)},
        {"--max-connections-per-address", count(limits.maxConnectionsPerAddress, 1, 1'000'000)},
        {"--max-connections-per-network", count(limits.maxConnectionsPerNetwork, 1, 1'000'000)},
        {"--max-pending-connections", count(limits.maxPendingConnections, 1, 1'000'000)},
        {"--max-presence-per-address", count(limits.maxPresencePerAddress, 1, 1'000'000)},
        {"--max-sessions-per-address", count(limits.maxSessionsPerAddress, 1, 1'000'000)},
        {"--max-relays-per-address", count(limits.maxRelaysPerAddress, 1, 1'000'000)},
        {"--approval-window", seconds(limits.approvalWindow)},
        {"--unpaired-lane-wait", seconds(limits.unpairedLaneWait)},
        {"--presence-timeout", seconds(limits.presenceTimeout)},
        {"--presence-live-window", seconds(limits.presenceLiveWindow)},
        {"--incoming-per-second", rate(limits.incomingPerSecond)},
        {"--lookups-per-second", rate(limits.lookupsPerSecond)},
        {"--keepalive-idle", seconds(limits.keepAliveIdle)},
        {"--udp-peer-timeout", seconds(limits.udpPeerTimeout)},
        {"--log-lines-per-second", rate(limits.logLinesPerSecond)},
        {"--udp-relay-grace", seconds(limits.udpRelayGrace)},
        {"--max-udp-endpoints-per-address", count(limits.maxUdpEndpointsPerAddress, 1, 1'000'000)},
        {"--redis",
         [&](std::string_view text) {
             // Stored before it is checked, so a refused URL still ends up in the field. That does
             // no harm in parseServerOptions, which returns an OptionError and drops the whole
             // object.
             options.cluster.redisUrl = std::string(text);
             return parseRedisUrl(text).has_value();
         }},
        {"--cluster-bind",
         [&](std::string_view text) {
             // An empty text means "use the server's bind address" in ClusterOptions, but that is
             // chosen by leaving the option out; giving it an empty value is an error.
             options.cluster.bindAddress = std::string(text);
             return !text.empty();
         }},
        {"--cluster-port",
         [&](std::string_view text) {
             const auto value = parseCount(text, 0, 65535);
             if (value)
                 options.cluster.port = static_cast<uint16_t>(*value);
             return value.has_value();
         }},
        {"--cluster-address",
         [&](std::string_view text) {
             // Not parsed as an address, so a host name is accepted as well; an empty text or one
             // containing "|", a space or a tab is refused.
             options.cluster.advertisedHost = std::string(text);
             return !text.empty() && text.find_first_of("| \t") == std::string_view::npos;
         }},
        {"--cluster-secret-file",
         [&](std::string_view text) {
             options.cluster.secretFile = std::string(text);
             return !text.empty();
         }},
        {"--node-ttl", seconds(options.cluster.nodeTtl)},
        {"--udp-session-rate",
         [&](std::string_view text) {
             // From 1 KiB to 1 TiB per second. The cast comes before the shift because a plain int
             // 1 cannot be shifted by 40 bits.
             const auto value = parseCount(text, 1024, uint64_t(1) << 40);
             if (value)
                 limits.udpSessionRateLimit = *value;
             return value.has_value();
         }},
        {"--metrics",
         [&](std::string_view text) {
             // Address, port and the enabled flag change together, so metrics are never switched
             // on by this option without an address that parsed.
             const auto endpoint = parseEndpoint(text);
             if (endpoint) {
                 options.metricsEnabled = true;
                 options.metricsAddress = endpoint->first;
                 options.metricsPort = endpoint->second;
             }
             return endpoint.has_value();
         }},
        {"--log-file",
         [&](std::string_view text) {
             options.logFile = std::string(text);
             return !text.empty();
         }},
    };
}

// Names are compared with their leading dashes. The result points into `table` and is valid only
// as long as that table is; an unknown name gives null, which callers must test unless they have
// already checked the name.
const Setter* findSetter(const OptionTable& table, std::string_view name) {
    for (const auto& [optionName, setter] : table) {
        if (optionName == name)
            return &setter;
    }
    return nullptr;
}

// Carriage return counts as a blank so that files with CRLF line ends work, as lines are split at
// the line feed alone. The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // For a text of blanks only, going on would call substr with npos as its start, which throws.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A configuration file is small; anything larger is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Returns the file's bytes, or nullopt with `error` filled in. An empty file is a success and
// gives an empty string.
std::optional<std::string> readConfigFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the configuration file: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char chunk[8192];
    // The last, partly filled chunk makes read() fail although it delivered bytes, hence the
    // gcount test. A file of 10,000 bytes gives 8,192, then 1,808 with the stream failed, and the
    // next round reads 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Checking after each chunk stops an endless source, such as a device, after little more
        // than the limit. A file of exactly 1 MiB still passes.
        if (text.size() > kMaxConfigBytes) {
            error = path + ": the configuration file is larger than 1 MiB";
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace

// Lines take effect in order, so a repeated setting keeps its last value. A bad line is recorded
// and the rest still applied, which means `options` may be partly changed when errors come back; a
// caller wanting all or nothing has to discard it then.
std::vector<std::string> applyConfigText(std::string_view text, std::string_view fileName, ServerOptions& options) {
    const OptionTable table = optionTable(options);
    std::vector<std::string> errors;
    size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so that reported numbers match those
        // an editor shows.
        ++lineNumber;
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // Without the npos case a last line lacking its line feed would never end the loop: npos +
        // 1 wraps to 0 and the same text would come round again.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view line = trim(raw);
        // Comments are recognised at the start of a line only; a "#" further on belongs to the
        // value.
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const std::string where = std::string(fileName) + ":" + std::to_string(lineNumber) + ": ";
        // The first "=" separates, so a value may contain more of them.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            errors.push_back(where + "expected \"name = value\"");
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        // Quotes come off after trimming, so blanks inside them survive. The length test keeps a
        // single quote character from counting as both the opening and the closing one. There are
        // no escapes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string optionName = "--" + std::string(key);
        // Names are written without dashes here, so "--port" is an unknown setting. So are
        // "config", "help" and "check-config", which the table does not hold; a file therefore
        // cannot pull in another file.
        const Setter* setter = key.empty() || key.starts_with("-") ? nullptr : findSetter(table, optionName);
        if (!setter) {
            errors.push_back(where + "unknown setting: " + std::string(key));
            continue;
        }
        if (!(*setter)(value))
            errors.push_back(where + "invalid value for " + std::string(key) + ": " + std::string(value));
    }
    return errors;
}

std::variant<ServerOptions, ShowUsage, ShowVersion, OptionError> parseServerOptions(
    const std::vector<std::string>& args) {
    // First the command line's shape: flags, names and values, without applying anything, so
    // that the configuration file can be applied before the command line that overrides it.
    struct Given {
        std::string name;
        std::string value;
    };
    std::vector<Given> given;
    std::optional<std::string> configPath;
    bool checkConfig = false;
    {
        // This table is used only to tell known names from unknown ones. Its setters are not
        // called, so `scratch` keeps its defaults and is dropped with the block.
        ServerOptions scratch;
        const OptionTable table = optionTable(scratch);
        for (size_t i = 0; i < args.size(); ++i) {
            std::string_view arg = args[i];
            // Arguments are read from left to right and the first decisive one returns: help or
            // version wins over mistakes further right, while an unknown option before it is
            // reported instead. No file has been read by then.
            if (arg == "--help" || arg == "-h")
                return ShowUsage{};
            if (arg == "--version")
                return ShowVersion{};
            if (arg == "--check-config") {
                checkConfig = true;
                continue;
            }
            std::string_view name = arg;
            std::optional<std::string_view> value;
            // Splits at the first "=", leaving later ones in the value. "--port=" yields an empty
            // value that is present, which differs from no value: the next argument is not
            // consumed, and the setter gets to refuse the empty text.
            if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
            }
            // "--config" has no entry in the table, since it names the file rather than a field,
            // and needs its own exemption here.
            if (name != "--config" && !findSetter(table, name))
                return OptionError{"unknown option: " + std::string(name)};
            if (!value) {
                if (i + 1 >= args.size())
                    return OptionError{"option " + std::string(name) + " needs a value"};
                // The next argument is taken as it stands, even when it begins with dashes, and
                // the index moves past it so that it is not read as an option.
                value = args[++i];
            }
            if (name == "--config") {
                if (value->empty())
                    return OptionError{"invalid value for --config: an empty path"};
                // Only one file is read: when the option is repeated, the last path counts.
                configPath = std::string(*value);
            } else {
                given.push_back({std::string(name), std::string(*value)});
            }
        }
    }

    // Starts from the defaults, so a setting found in neither source keeps its initialiser.
    ServerOptions options;
    if (configPath) {
        std::string error;
        const auto text = readConfigFile(*configPath, error);
        if (!text)
            return OptionError{error};
        const auto errors = applyConfigText(*text, *configPath, options);
        // One bad line is enough to reject the whole file, and the half-filled `options` goes with
        // it. The messages are joined by line feeds, with none after the last.
        if (!errors.empty()) {
            std::string message;
            for (const auto& line : errors)
                message += (message.empty() ? "" : "\n") + line;
            return OptionError{message};
        }
        options.configPath = *configPath;
    }
    // A second table is needed because setters are tied to the object they were built for; this
    // one writes to the result.
    const OptionTable table = optionTable(options);
    for (const auto& [name, value] : given) {
        // The lookup cannot give null: each collected name was found in a table with the same
        // entries during the first pass. Pairs are applied in the order given, so the last of a
        // repeated option wins, and the first bad value ends the parse.
        if (!(*findSetter(table, name))(value))
            return OptionError{"invalid value for " + name + ": " + value};
    }
    // Set only once file and command line have both been accepted, so a caller that sees the flag
    // knows the settings parsed; stopping there is left to that caller.
    options.checkConfig = checkConfig;
    return options;
}

// Ends with its own line feed, as usageText does, so it can be printed unchanged.
std::string versionText() { return std::string("ostreldesk-rendezvous ") + OSTRELDESK_VERSION + "\n"; }

}  // namespace ostrel::server
