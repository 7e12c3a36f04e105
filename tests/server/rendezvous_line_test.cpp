/*
 * Checks the text protocol of the rendezvous server without a socket: a byte stream is cut into
 * lines, a line is split at '|', and the result becomes a typed request or UDP registration. The
 * stream tests go through feed(), which delivers the bytes in pieces of a chosen size. Both
 * parsers return a variant, so a test reads the alternative it expects with std::get, which throws
 * and so fails the test if another one is held.
 */
#include "rendezvous_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ostrel::server {
namespace {

// Feeds `input` to a reader in pieces of `step` bytes and collects the lines.
struct Fed {
    std::vector<std::string> lines;
    // When set, feeding stopped there: `lines` holds what was complete by then, and some of the
    // input may not have been offered.
    bool tooLong = false;
    std::string rest;
};

Fed feed(std::string_view input, size_t maxLine, size_t step) {
    Fed fed;
    LineReader reader(maxLine);
    size_t offset = 0;
    std::string line;
    for (;;) {
        // Lines are drained before the end-of-input check below, so a piece that completes several
        // lines yields them one by one, and lines finished by the last piece are still collected.
        auto status = reader.next(line);
        if (status == LineReader::Status::line) {
            fed.lines.push_back(line);
            continue;
        }
        if (status == LineReader::Status::tooLong) {
            fed.tooLong = true;
            break;
        }
        if (offset == input.size())
            break;
        auto space = reader.freeSpace();
        // Besides the step, a copy is bounded by the reader's room and by the input left. With no
        // room n would be 0 and the loop would not advance, so it relies on next() reporting
        // tooLong once a full buffer holds no line.
        const size_t n = std::min({step, space.size(), input.size() - offset});
        std::memcpy(space.data(), input.data() + offset, n);
        reader.commit(n);
        offset += n;
    }
    fed.rest.assign(reader.buffered().begin(), reader.buffered().end());
    return fed;
}

TEST(LineReaderTest, SameLinesWhereverTheBytesAreCut) {
    const std::string input = "HELLO|2\r\nLOOKUP|123456789  \n\nRELAY|x|HOST|1|t\nraw\x01\x02";
    // From single bytes, which part a carriage return from its line feed, up to the whole input in
    // one piece. The carriage return and the trailing blanks are dropped, while the empty line is
    // kept.
    for (size_t step = 1; step <= input.size(); ++step) {
        const Fed fed = feed(input, 64, step);
        ASSERT_FALSE(fed.tooLong) << "step " << step;
        EXPECT_EQ(fed.lines, (std::vector<std::string>{"HELLO|2", "LOOKUP|123456789", "", "RELAY|x|HOST|1|t"}))
            << "step " << step;
        // What follows the last line stays for the relay to forward.
        EXPECT_EQ(fed.rest, "raw\x01\x02") << "step " << step;
    }
}

TEST(LineReaderTest, LimitCountsTheLineFeed) {
    // With a limit of 16, a line of 15 bytes plus its line feed fits; 16 bytes do not.
    EXPECT_EQ(feed(std::string(15, 'a') + "\n", 16, 4).lines, std::vector<std::string>{std::string(15, 'a')});
    EXPECT_TRUE(feed(std::string(16, 'a') + "\n", 16, 4).tooLong);
    EXPECT_TRUE(feed(std::string(100, 'a'), 16, 100).tooLong);
}

TEST(SplitFieldsTest, KeepsEmptyFields) {
    // Three separators make four fields, so a trailing '|' adds one more, empty field.
    EXPECT_EQ(splitFields("a||b|"), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(splitFields(""), (std::vector<std::string_view>{""}));
}

TEST(ParseRequestTest, RecognisesEveryRequest) {
    auto lookup = std::get<LookupRequest>(parseRequest("LOOKUP|123456789"));
    EXPECT_EQ(lookup.deviceId, "123456789");
    auto connect = std::get<ConnectRequest>(parseRequest("CONNECT|111111111|222222222"));
    EXPECT_EQ(connect.controllerId, "111111111");
    EXPECT_EQ(connect.targetId, "222222222");
    auto wait = std::get<WaitRequest>(parseRequest("WAIT|sid|111111111"));
    EXPECT_EQ(wait.sessionId, "sid");
    EXPECT_EQ(wait.controllerId, "111111111");
    auto accept = std::get<RespondRequest>(parseRequest("ACCEPT|sid|222222222|secret"));
    EXPECT_TRUE(accept.accept);
    EXPECT_EQ(accept.secret, "secret");
    EXPECT_FALSE(std::get<RespondRequest>(parseRequest("REJECT|sid|222222222|secret")).accept);
    // Without a sixth field the lane is a media lane; CONTROL in that place selects the other
    // kind.
    auto media = std::get<RelayRequest>(parseRequest("RELAY|sid|HOST|222222222|secret"));
    EXPECT_EQ(media.role, LaneRole::host);
    EXPECT_EQ(media.kind, LaneKind::media);
    auto control = std::get<RelayRequest>(parseRequest("RELAY|sid|CONTROLLER|111111111||CONTROL"));
    EXPECT_EQ(control.role, LaneRole::controller);
    EXPECT_EQ(control.kind, LaneKind::control);
    EXPECT_EQ(control.token, "");  // an empty token is refused by the credential check, not here
    EXPECT_EQ(std::get<PresenceRequest>(parseRequest("HOST|222222222|1700000000000000")).deviceId, "222222222");
}

TEST(ParseRequestTest, RefusesMalformedLines) {
    // The first word, matched with its case, decides the refusal: an unknown one is an unknown
    // request, a known one with a wrong number or form of fields is malformed, and RELAY lines
    // answer DENIED instead of ERROR.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "ERROR|unknown request"},
        {"HEARTBEAT", "ERROR|unknown request"},
        {"lookup|123", "ERROR|unknown request"},
        {"LOOKUP", "ERROR|malformed request"},
        {"LOOKUP|", "ERROR|malformed request"},
        {"LOOKUP|1|2", "ERROR|malformed request"},
        {"LOOKUP|12 34", "ERROR|malformed request"},
        {"LOOKUP|12\x01", "ERROR|malformed request"},
        {"CONNECT|111", "ERROR|malformed request"},
        {"CONNECT||222", "ERROR|malformed request"},
        {"WAIT|sid", "ERROR|malformed request"},
        {"ACCEPT|sid|222", "ERROR|malformed request"},
        {"ACCEPT|sid|222|s|extra", "ERROR|malformed request"},
        {"HOST|222", "ERROR|malformed request"},
        {"RELAY|sid|HOST|222", "DENIED|malformed"},
        {"RELAY|sid|GUEST|222|t", "DENIED|malformed"},
        {"RELAY|sid|HOST|222|t|VIDEO", "DENIED|malformed"},
        {"RELAY|sid|HOST|222|t|CONTROL|x", "DENIED|malformed"},
        {"RELAY||HOST|222|t", "DENIED|malformed"},
    };
    for (const auto& c : cases) {
        const Request request = parseRequest(c.line);
        ASSERT_TRUE(std::holds_alternative<BadRequest>(request)) << c.line;
        EXPECT_EQ(std::get<BadRequest>(request).reply, c.reply) << c.line;
    }
}

TEST(ParseUdpRegistrationTest, AcceptsPunchAndRelayOnly) {
    auto punch = std::get<UdpRegistration>(parseUdpRegistration("PUNCH|sid|HOST|222222222|secret"));
    EXPECT_FALSE(punch.relay);
    EXPECT_EQ(punch.lane.sessionId, "sid");
    EXPECT_EQ(punch.lane.deviceId, "222222222");
    auto relay = std::get<UdpRegistration>(parseUdpRegistration("RELAY|sid|CONTROLLER|111111111|token"));
    EXPECT_TRUE(relay.relay);
    EXPECT_EQ(relay.lane.role, LaneRole::controller);
    // A refused datagram yields std::monostate, which carries no reply text. The trailing CONTROL
    // that parseRequest accepts on a RELAY line is refused here on PUNCH.
    for (const char* bad : {"", "PUNCH", "PUNCH|sid|HOST|222", "PUNCH|sid|HOST|222|t|CONTROL", "PING|sid|HOST|2|t",
                            "RELAY|sid|host|222|t", "\x01\x02"})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parseUdpRegistration(bad))) << bad;
}

}  // namespace
}  // namespace ostrel::server
