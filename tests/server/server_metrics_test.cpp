#include "server_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

namespace ostrel::server {
namespace {

TEST(ServerMetricsTest, TextFollowsTheExpositionFormat) {
    ServerCounters counters;
    counters.relayBytes = 123456789012ull;
    counters.udpDatagrams = 7;
    counters.refuse("lookup_rate");
    counters.refuse("lookup_rate");
    counters.refuse("odd \"reason\"\\");
    const std::string text = renderMetrics({3, 2, 1, &counters});

    // Each family: HELP, then TYPE, then its samples; a sample is NAME{LABELS} VALUE.
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"\})? ([0-9]+))");
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> values;
    std::string family;
    bool typed = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            EXPECT_FALSE(types.contains(m[1])) << "family repeated: " << line;
            family = m[1];
            typed = false;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], family) << line;
            types[m[1]] = m[2];
            typed = true;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
            EXPECT_EQ(m[1], family) << line;
            EXPECT_TRUE(typed) << line;
            values[std::string(m[1]) + std::string(m[2])] = m[3];
        }
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(types["ostreldesk_presence_online"], "gauge");
    EXPECT_EQ(types["ostreldesk_sessions_active"], "gauge");
    EXPECT_EQ(types["ostreldesk_relay_pairs_active"], "gauge");
    EXPECT_EQ(types["ostreldesk_relay_bytes_total"], "counter");
    EXPECT_EQ(types["ostreldesk_refusals_total"], "counter");
    EXPECT_EQ(types["ostreldesk_udp_datagrams_total"], "counter");
    EXPECT_EQ(values["ostreldesk_presence_online"], "3");
    EXPECT_EQ(values["ostreldesk_sessions_active"], "2");
    EXPECT_EQ(values["ostreldesk_relay_pairs_active"], "1");
    EXPECT_EQ(values["ostreldesk_relay_bytes_total"], "123456789012");
    EXPECT_EQ(values["ostreldesk_udp_datagrams_total"], "7");
    EXPECT_EQ(values["ostreldesk_refusals_total{reason=\"lookup_rate\"}"], "2");
    // Known reasons exist from the start, at zero.
    EXPECT_EQ(values["ostreldesk_refusals_total{reason=\"too_many_connections\"}"], "0");
    EXPECT_EQ(values["ostreldesk_refusals_total{reason=\"odd \\\"reason\\\"\\\\\"}"], "1");
}

}  // namespace
}  // namespace ostrel::server
