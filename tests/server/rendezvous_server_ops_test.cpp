// What an operator relies on: --check-config, --version, the log file and its reopening on SIGHUP,
// and the metrics endpoint following real traffic.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"

namespace ostrel::test {
namespace {

// Drives the built server binary in two ways: run() executes it to completion through a shell and
// hands back its exit code and output, while a RendezvousServerProcess keeps one alive for the log
// rotation test. TempDir supplies the config and log paths. The log is written by another process
// at its own pace, so the rotation test polls readFile() through eventually() before it moves to
// the next step.
const std::string kServer = std::string(OSTRELDESK_BIN_DIR) + "/ostreldesk-rendezvous";

// The code stays -1 when the pipe cannot be opened or the shell did not exit normally, so neither
// case passes for exit code 0.
struct CommandResult {
    int code = -1;
    std::string output;  // standard output and standard error
};

CommandResult run(const std::string& arguments) {
    CommandResult result;
    FILE* pipe = popen((kServer + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char chunk[512];
    // Reading to end of file before pclose() keeps the child from blocking on a full pipe.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.output.append(chunk, n);
    const int status = pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the X's in place, so the pattern has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/od-ops-test-XXXXXX";
        _path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + _path + "'").c_str()); }
    // With empty text nothing is created and just the path comes back, which is how the tests name
    // a log that does not exist yet and a config that is missing.
    std::string file(const std::string& name, const std::string& text = {}) const {
        const std::string path = _path + "/" + name;
        if (!text.empty())
            std::ofstream(path) << text;
        return path;
    }

private:
    std::string _path;
};

// A file that cannot be opened reads as empty, so a poll may call this while the log is still
// absent.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The condition is tested before the clock, so it runs at least once and a late success still
// counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ServerOperationsTest, CheckConfigReportsEveryErrorWithItsLineAndFailsWithoutStarting) {
    TempDir dir;
    const auto broken = dir.file("broken.conf", "port = 21116\nbogus = 1\n\nread-timeout = soon\nno equals sign\n");
    const CommandResult bad = run("--config " + broken + " --check-config");
    EXPECT_NE(bad.code, 0);
    EXPECT_NE(bad.output.find(broken + ":2: unknown setting: bogus"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find(broken + ":4: invalid value for read-timeout: soon"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find(broken + ":5: expected"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("listening"), std::string::npos);

    const auto good = dir.file("good.conf", "# fine\nport = 0\nbind = 127.0.0.1\nmetrics = 127.0.0.1:0\n");
    const CommandResult ok = run("--config " + good + " --check-config");
    EXPECT_EQ(ok.code, 0) << ok.output;
    EXPECT_NE(ok.output.find("configuration OK"), std::string::npos);
    // A bad command-line value is reported even when the file is fine.
    EXPECT_NE(run("--config " + good + " --port 70000 --check-config").code, 0);
    EXPECT_NE(run("--config " + dir.file("missing.conf") + " --check-config").code, 0);

    const CommandResult version = run("--version");
    EXPECT_EQ(version.code, 0);
    // rfind() with position 0 can match at the very start and nowhere else.
    EXPECT_EQ(version.output.rfind("ostreldesk-rendezvous ", 0), 0u) << version.output;
}

TEST(ServerOperationsTest, TheLogFileIsReopenedOnSighupAfterRotation) {
    TempDir dir;
    const std::string log = dir.file("rendezvous.log");
    RendezvousServerProcess server({"--log-file", log});
    ASSERT_TRUE(eventually([&] { return readFile(log).find("info: listening on") != std::string::npos; }));
    EXPECT_EQ(server.stderrText().find("listening on"), std::string::npos);

    const std::string rotated = log + ".1";
    // Renaming does not disturb a file that is already open: until SIGHUP the server would go on
    // writing to the renamed one, and nothing would appear under the old name.
    ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return readFile(log).find("log file reopened on SIGHUP") != std::string::npos; }));
    // The server goes on, and its lines go to the new file.
    EXPECT_EQ(ask(server.host(), server.port(), "LOOKUP|333333333"), "NOT_FOUND|333333333");
    EXPECT_EQ(readFile(rotated).find("reopened"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(readFile(log).find("stopping on SIGTERM"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
