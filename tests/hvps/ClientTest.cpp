// The client library: its pure parts (key codes, space URLs, reply parsing) against independently
// computed values, and what it adds to the server's behaviour (rolling key codes, logging in again,
// restore IDs, replacing connections the server ended) against the real hvpsd.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "CSException.h"
#include "HVPSClient.h"
#include "ServerFixture.h"
#include "TestSupport.h"

using hvps_test::caught;
using namespace std::chrono_literals;

namespace {

const unsigned char kKey[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

std::string exceptionXML(int status, int code, const std::string& message, const std::string& extra = "") {
    return "<?xml version='1.0' encoding='UTF-8' ?><halvora><httpstatus>" + std::to_string(status) +
           "</httpstatus><status>0</status><exception><errorcode>" + std::to_string(code) +
           "</errorcode><message>" + message + "</message></exception>" + extra + "</halvora>";
}

// ---- Pure parts ----

TEST(ClientTest, KeyCodeIsMd5OfKeyXorChallengeWithZeroBytesSentAsOne) {
    struct Case {
        unsigned char challenge[8];
        const char* expected;  // computed with an independent MD5
    } cases[] = {
        // Challenge equal to the key: every byte would be 0, so the input is eight bytes 01.
        {{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, "8AFEF86DE3B0EFF1DED7591AA5FF2769"},
        // Mixed: bytes 0, 2, 4 and 7 cancel out, the others do not.
        {{0x10, 0xFF, 0x12, 0x00, 0x14, 0xAA, 0x00, 0x17}, "0DD66C5A244578317E98A02138B71833"},
    };
    for (const auto& c : cases) {
        char code[33];
        HVPSClient::keyCode(kKey, c.challenge, code);
        EXPECT_STREQ(code, c.expected);
    }
}

TEST(ClientTest, SpaceURLParsesTheServersFormAndRefusesEveryMalformedPart) {
    HVPSSpaceURL url = HVPSSpaceURL::parse("hvp://42:0123456789abcDEF@files.example.org:37655/repo_1-x/");
    EXPECT_EQ(url.spaceID, 42u);
    const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(memcmp(url.key, key, 8), 0);
    EXPECT_EQ(url.host, "files.example.org");
    EXPECT_EQ(url.port, 37655);
    EXPECT_EQ(url.repository, "repo_1-x");
    EXPECT_EQ(url.format(), "hvp://42:0123456789ABCDEF@files.example.org:37655/repo_1-x/");
    EXPECT_EQ(HVPSSpaceURL::parse("hvp://4294967295:0000000000000000@h:1/r").spaceID, 4294967295u);

    const char* bad[] = {
        "",
        "hvp://0:0123456789ABCDEF@h:1/r/",           // ID 0
        "hvp://4294967296:0123456789ABCDEF@h:1/r/",  // ID beyond 32 bits
        "hvp://1:0123456789ABCDE@h:1/r/",            // 15 digits
        "hvp://1:0123456789ABCDEF0@h:1/r/",          // 17 digits
        "hvp://1:0123456789ABCDEF@h/r/",             // no port
        "hvp://1:0123456789ABCDEF@h:65536/r/",       // port too large
        "hvp://1:0123456789ABCDEF@h:80/",            // no repository
        "hvp://1:0123456789ABCDEF@h:80/r/x/",
    };
    for (const char* text : bad) {
        try {
            HVPSSpaceURL::parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const CSException& e) {
            EXPECT_EQ(e.getErrorCode(), HVPS_CLIENT_ERROR) << text;
            EXPECT_NE(strstr(e.getMessage(), "Invalid space URL"), nullptr) << text;
        }
    }
}

TEST(ClientTest, ReplyBodiesAreTakenApartWhateverTheirForm) {
    struct Case {
        const char* name;
        std::string body;
        bool isException;
        int errorCode;
        const char* message;
        bool hasStatus;
        uint32 status;
    } cases[] = {
        // Messages are not escaped by the server: a message may hold tags of its own.
        {"unescaped message", exceptionXML(403, -25012, "Illegal path: a</message>b"), true, -25012,
         "Illegal path: a</message>b", true, 0},
        {"status reply with space status",
         "<?xml version='1.0' encoding='UTF-8' ?><halvora><httpstatus>200 OK</httpstatus><status>-1</status>"
         "<intresult>0</intresult><message>Ping OK</message></halvora>",
         false, 0, "Ping OK", true, 0xFFFFFFFFu},
        {"status reply without space",
         "<?xml version='1.0'?><halvora><httpstatus>200 OK</httpstatus>"
         "<intresult>0</intresult><message>Ping OK</message></halvora>",
         false, 0, "Ping OK", false, 0},
        {"not markup", "<exception><errorcode>-2</errorcode>", false, 0, "", false, 0},
        {"truncated XML", "<?xml version='1.0'?><halvora><exception><errorcode>-2", true, 0, "", false, 0},
    };
    for (const auto& c : cases) {
        HVPSReply reply;
        reply.status = 200;
        reply.body = c.body;
        reply.parseBody();
        EXPECT_EQ(reply.isException, c.isException) << c.name;
        EXPECT_EQ(reply.errorCode, c.errorCode) << c.name;
        EXPECT_EQ(reply.message, c.message) << c.name;
        EXPECT_EQ(reply.hasSpaceStatus, c.hasStatus) << c.name;
        EXPECT_EQ(reply.spaceStatus, c.status) << c.name;
    }

    // The MD5 progress fields are read from the real server's replies in UploadTest.
    HVPSReply reply;
    reply.body = exceptionXML(100, -6, "MD5 check timeout", "<md5offset>65536</md5offset>");
    reply.parseBody();
    reply.body = exceptionXML(503, -25018, "Space 5 disabled, client side recovery required",
                              "<restoreid>18446744073709551615</restoreid><lastlog>3</lastlog>"
                              "<logoffset>4242</logoffset>");
    reply.parseBody();
    EXPECT_EQ(reply.restoreID, 18446744073709551615ull);
    EXPECT_EQ(reply.lastLog, 3u);
    EXPECT_EQ(reply.logOffset, 4242u);
    EXPECT_EQ(reply.md5Offset, 0u) << "fields of an earlier body are cleared";
}

}  // namespace

// ---- Against the real hvpsd ----

class ClientServerTest : public hvps_test::ServerWithSpace {};

// Every request carries the key code of the latest challenge (the server refuses any other), an
// error reply without a new challenge leaves the client without one (UploadTest's uploads after
// refusals show that it logs in again), and the restore ID goes with every write.
TEST_F(ClientServerTest, KeyCodesArgumentsAndRestoreIDsWorkAgainstTheRealServer) {
    HVPSPutOptions offset;
    offset.placement = HVPSPlacement::AtOffset;
    offset.offset = 3;
    offset.seekPosAsArgument = true;
    ASSERT_EQ(iClient.put("data.bin", "abc", 3).status, 201);
    ASSERT_EQ(iClient.put("data.bin", "tail", 4, offset).status, 201);
    EXPECT_EQ(iClient.get("data.bin").body, "abctail");
    EXPECT_EQ(iClient.connectionCount(), 1u) << "successful requests keep the connection";

    iClient.setRestoreID(12345);
    EXPECT_EQ(iClient.put("data.bin", "new", 3).errorCode, -25018);
    iClient.setRestoreID({});
    iClient.setAutoLogin(false);
    EXPECT_EQ(caught([&] { iClient.put("data.bin", "new", 3); }).code, HVPS_CLIENT_ERROR)
        << "without automatic login the client refuses instead of sending a code it does not know";
    EXPECT_EQ(iClient.get("data.bin").body, "abctail");
}

// A kept-alive connection that the server closed while it was idle (here at a restart) is replaced
// and the request sent again.
TEST_F(ClientServerTest, AConnectionClosedWhileIdleIsReplacedAndTheRequestSentAgain) {
    ASSERT_TRUE(iClient.ping().ok());
    ASSERT_TRUE(iServer.signalServer(SIGTERM));
    ASSERT_TRUE(iServer.waitForServerExit());
    auto launched = iServer.launch(hvps_test::withRoot());
    ASSERT_TRUE(launched && launched->exitedWith(0)) << iServer.output() << iServer.log();
    const HVPSReply& ping = iClient.ping();
    EXPECT_EQ(ping.message, "Ping OK");
    EXPECT_EQ(iClient.connectionCount(), 2u);
}

// The same when the server ended the connection with its receive-timeout reply.
class ClientIdleTimeoutTest : public hvps_test::ServerWithSpace {
protected:
    std::string extraConfig() override { return "connection-timeout=100\nverbose=yes\n"; }
};

TEST_F(ClientIdleTimeoutTest, AConnectionEndedWithTheTimeoutReplyIsReplacedAndTheRequestSentAgain) {
    ASSERT_TRUE(iServer.waitForLog("Receive timeout: 100 ms", 1, 10s)) << iServer.log();
    const HVPSReply& ping = iClient.ping();
    EXPECT_EQ(ping.message, "Ping OK");
    EXPECT_EQ(iClient.connectionCount(), 2u);
}

TEST_F(ClientServerTest, InputThatCannotTravelIsRefusedBeforeAnythingIsSent) {
    HVPSServerKey key = HVPSClient::serverKeyFromPassword("secret");
    std::vector<std::function<void()>> calls = {
        [&] { iClient.put("a b.txt", "x", 1); },
        [&] { iClient.get("line\r\nInjected: 1"); },
        [&] { iClient.rename("a.txt", "b\r\nc"); },
        [&] { iClient.createSpace(key, "<title>", "1"); },
        [&] { iClient.appendRecord("log", "too short", 9); },
        [&] { HVPSClient("127.0.0.1", iPort).login(); },  // no space
    };
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(caught(calls[i]).code, HVPS_CLIENT_ERROR) << "call " << i;
}
