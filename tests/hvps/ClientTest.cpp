// The client library: its pure parts (key codes, space URLs, log records, reply parsing) against
// independently computed values, and its connection and session handling against a scripted
// server on a loopback port that records every request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSSocket.h"
#include "HVPSClient.h"
#include "ServerFixture.h"
#include "TestSupport.h"

namespace {

const unsigned char kKey[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

// ---- A scripted server ----

struct Request {
    int connection = 0;
    std::string method;
    std::string uri;
    CSHTTPHeaders headers;
    std::string body;
    const char* header(const char* name) const { return headers.getHeaderCStringValue(name); }
};

struct Action {
    std::string bytes;   // written as they are
    bool close = false;  // close the connection after writing
};

std::string replyBytes(int status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + CSHTTPOutputStream::getReasonPhrase(status) + "\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string exceptionXML(int status, int code, const std::string& message, const std::string& extra = "") {
    return "<?xml version='1.0' encoding='UTF-8' ?><halvora><httpstatus>" + std::to_string(status) +
           "</httpstatus><status>0</status><exception><errorcode>" + std::to_string(code) +
           "</errorcode><message>" + message + "</message></exception>" + extra + "</halvora>";
}

Action errorReply(int status, int code, const std::string& message) {
    return {replyBytes(status, "Connection: close\r\n", exceptionXML(status, code, message)), true};
}

class FakeServer {
public:
    using Handler = std::function<Action(const Request&)>;

    explicit FakeServer(Handler handler) : iHandler(std::move(handler)) {
        iPort = hvps_test::freeLoopbackPort();
        iListener = CSSocket::newSocket();
        iListener->publish(std::to_string(iPort).c_str(), 0);
        iThread = std::thread([this] { serve(); });
    }

    ~FakeServer() {
        iStop = true;
        // Wake the accept with a connection of our own.
        try {
            auto wake = CSSocket::newSocket();
            wake->open("127.0.0.1", iPort);
        } catch (const CSException&) {
        }
        iThread.join();
    }

    int port() const { return iPort; }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> guard(iLock);
        return iRequests;
    }

private:
    void serve() {
        for (int connection = 1; connection <= 50 && !iStop; connection++) {
            auto socket = CSSocket::newSocket();
            try {
                socket->open(iListener.get());
                if (iStop) return;
                socket->setTimeout(10000);
                auto in =
                    CSHTTPInputStream::newStream(CSBufferedInputStream::newStream(socket->getInputStream()));
                for (int n = 0; n < 100; n++) {
                    in->readHead();
                    if (!in->getMethod()) break;
                    Request request;
                    request.connection = connection;
                    request.method = in->getMethod();
                    request.uri = in->getRequestURI();
                    uint64 length = 0;
                    if (in->getContentLength(&length) && length > 0) in->readBody(1 << 20);
                    request.body.assign(in->getBodyData(), length ? in->getBodyLength() : 0);
                    request.headers.setHeaders(in->takeHeaders());
                    Action action = iHandler(request);
                    {
                        std::lock_guard<std::mutex> guard(iLock);
                        iRequests.push_back(std::move(request));
                    }
                    socket->write(action.bytes.data(), action.bytes.size());
                    if (action.close) break;
                }
            } catch (const CSException&) {
            }
            socket->close();
        }
    }

    Handler iHandler;
    int iPort = 0;
    CSRef<CSSocket> iListener;
    std::atomic<bool> iStop{false};
    std::mutex iLock;
    std::vector<Request> iRequests;
    std::thread iThread;
};

// A server that accepts LOGIN with session 7 and answers every other request "ok", handing out
// a new challenge each time: 0000000000000001, 0000000000000002, ...
class SessionServer {
public:
    SessionServer() : iServer([this](const Request& request) { return handle(request); }) {}

    FakeServer& server() { return iServer; }
    int port() const { return iServer.port(); }
    // What the next PUT/POST is answered with instead of success (once).
    void failNext(Action action) { iFailNext = std::move(action); }

private:
    Action handle(const Request& request) {
        char code[17];
        snprintf(code, sizeof(code), "%016X", ++iChallenge);
        std::string headers = std::string("P1NextCode: ") + code + "\r\n";
        if (request.body == "LOGIN") headers = "P1Version: 1.0.044\r\nP1Session: 7\r\n" + headers;
        if (request.body != "LOGIN" && !iFailNext.bytes.empty()) return std::exchange(iFailNext, {});
        return {replyBytes(request.method == "PUT" ? 201 : 200, headers, "<html><p>OK</p></html>")};
    }

    unsigned iChallenge = 0;
    Action iFailNext;
    FakeServer iServer;
};

std::string keyCodeFor(unsigned challenge) {
    unsigned char bytes[8] = {};
    for (int i = 0; i < 4; i++) bytes[7 - i] = static_cast<unsigned char>(challenge >> (8 * i));
    char code[33];
    HVPSClient::keyCode(kKey, bytes, code);
    return code;
}

// A client of space 5 (key kKey) in repository "repo1" on the local port.
struct SpaceClient : HVPSClient {
    explicit SpaceClient(int port) : HVPSClient("127.0.0.1", port) {
        setTimeout(10000);
        setSpace(5, kKey, "repo1");
    }
};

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
        {"exception", exceptionXML(403, -25012, "Access Denied: session 1 not found"), true, -25012,
         "Access Denied: session 1 not found", true, 0},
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
        {"HTML page",
         "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not Found</title>"
         "</head><body><h1>Not Found</h1><p>File not found: 5/a.txt</p></body></html>",
         false, 0, "File not found: 5/a.txt", false, 0},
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

    HVPSReply reply;
    reply.body = exceptionXML(100, -6, "MD5 check timeout",
                              "<md5offset>65536</md5offset><filelength>1048576</filelength>");
    reply.parseBody();
    EXPECT_EQ(reply.md5Offset, 65536u);
    EXPECT_EQ(reply.fileLength, 1048576u);
    reply.body = exceptionXML(503, -25018, "Space 5 disabled, client side recovery required",
                              "<restoreid>18446744073709551615</restoreid><lastlog>3</lastlog>"
                              "<logoffset>4242</logoffset>");
    reply.parseBody();
    EXPECT_EQ(reply.restoreID, 18446744073709551615ull);
    EXPECT_EQ(reply.lastLog, 3u);
    EXPECT_EQ(reply.logOffset, 4242u);
    EXPECT_EQ(reply.md5Offset, 0u) << "fields of an earlier body are cleared";
}

// ---- Against the scripted server ----

TEST(ClientTest, EachRequestCarriesTheLatestKeyCodeAndAnErrorReplyWithoutNextCodeMakesTheClientLogInAgain) {
    SessionServer server;
    SpaceClient client(server.port());
    client.setRestoreID(9);
    ASSERT_TRUE(client.login().ok());
    EXPECT_EQ(client.sessionID(), 7u);
    // A failure after the server's check: the challenge moved on but the reply does not say to what.
    server.failNext(errorReply(417, -3, "CheckSum Failed: 1234 != 4321"));
    EXPECT_EQ(client.put("log", "x", 1).errorCode, -3);
    EXPECT_FALSE(client.hasChallenge());
    EXPECT_TRUE(client.put("log", "y", 1).ok());

    auto requests = server.server().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].uri, "/repo1/5/");
    EXPECT_EQ(requests[0].body, "LOGIN");
    EXPECT_EQ(requests[0].header("P1KeyCode"), nullptr);
    EXPECT_EQ(requests[1].uri, "/repo1/5/log");
    EXPECT_EQ(requests[1].header("P1KeyCode"), keyCodeFor(1));
    EXPECT_EQ(requests[2].body, "LOGIN");
    EXPECT_EQ(requests[3].header("P1KeyCode"), keyCodeFor(3));
    for (const auto& r : requests) EXPECT_STREQ(r.header("P1RID"), "9");
    EXPECT_STREQ(requests[3].header("P1Session"), "7");
    EXPECT_EQ(client.connectionCount(), 2u) << "the error reply ended the first connection";

    // Without automatic login the client refuses instead of sending a code it does not know.
    server.failNext(errorReply(417, -3, "CheckSum Failed: 1234 != 4321"));
    client.put("log", "x", 1);
    client.setAutoLogin(false);
    EXPECT_THROW(client.put("log", "z", 1), CSException);
    EXPECT_EQ(server.server().requests().size(), 5u);
}

TEST(ClientTest, DownloadStreamsASuccessfulBodyToTheSinkButNotAnErrorReply) {
    std::string file(200000, 'x');
    for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>('a' + i % 26);
    FakeServer server([&](const Request& request) {
        if (request.uri == "/repo1/5/big") return Action{replyBytes(200, "P1Length: 200000\r\n", file)};
        return errorReply(404, -25010, "Space 5 does not exist");
    });
    SpaceClient client(server.port());
    std::string received;
    auto sink = [&](const char* data, size_t len) { received.append(data, len); };
    const HVPSReply& reply = client.get("big", {}, sink);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.headerNumber("P1Length"), 200000u);
    EXPECT_EQ(received, file);
    EXPECT_TRUE(reply.body.empty());

    received.clear();
    const HVPSReply& missing = client.get("other", {}, sink);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.errorCode, -25010);
    EXPECT_TRUE(received.empty());

    // A downloaded file that happens to look like an error reply is data, not an error.
    file = exceptionXML(403, -25012, "in a file");
    EXPECT_TRUE(client.get("big").ok());
    EXPECT_EQ(client.get("big").body, file);
}

TEST(ClientTest, AConnectionTheServerClosedWhileIdleIsReplacedAndTheRequestSentAgain) {
    struct Case {
        const char* name;
        std::string afterFirstReply;  // what the server sends after its first reply before closing
    } cases[] = {
        {"closed silently", ""},
        {"closed with its receive-timeout error",
         replyBytes(500, "Connection: close\r\n",
                    exceptionXML(500, -14020, "Receive timeout: 100 ms, on: x"))},
    };
    for (const auto& c : cases) {
        std::atomic<int> served{0};
        FakeServer server([&](const Request&) {
            std::string ok =
                replyBytes(200, "", "<?xml version='1.0'?><halvora><message>Ping OK</message></halvora>");
            if (++served == 1) return Action{ok + c.afterFirstReply, true};
            return Action{ok};
        });
        SpaceClient client(server.port());
        ASSERT_TRUE(client.ping().ok()) << c.name;
        const HVPSReply& second = client.ping();
        EXPECT_TRUE(second.ok()) << c.name << ": " << second.message;
        EXPECT_EQ(second.message, "Ping OK") << c.name;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_EQ(requests[1].connection, 2) << c.name;
    }
}

TEST(ClientTest, InputThatCannotTravelIsRefusedBeforeAnythingIsSent) {
    SessionServer server;
    SpaceClient client(server.port());
    HVPSServerKey key = HVPSClient::serverKeyFromPassword("secret");
    std::vector<std::function<void()>> calls = {
        [&] { client.put("a b.txt", "x", 1); },
        [&] { client.get("line\r\nInjected: 1"); },
        [&] { client.rename("a.txt", "b\r\nc"); },
        [&] { client.createSpace(key, "<title>", "1"); },
        [&] { client.appendRecord("log", "too short", 9); },
    };
    for (size_t i = 0; i < calls.size(); i++) EXPECT_THROW(calls[i](), CSException) << "call " << i;
    EXPECT_TRUE(server.server().requests().empty());

    HVPSClient noSpace("127.0.0.1", server.port());
    EXPECT_THROW(noSpace.login(), CSException);
    HVPSServerKey parsed;
    EXPECT_FALSE(HVPSClient::serverKeyFromHex("5EBE2294ECD0E0F08EAB7690D2A6EE6", &parsed));
    ASSERT_TRUE(HVPSClient::serverKeyFromHex("5ebe2294ecd0e0f08eab7690d2a6ee69", &parsed));
    EXPECT_EQ(memcmp(parsed.val, key.val, 16), 0);
}

}  // namespace

// ---- Against the real hvpsd ----

// Verified puts here are never cut short by the MD5 time limit.
class ClientServerTest : public hvps_test::ServerWithSpace {
protected:
    std::string extraConfig() override { return "put-verify-timeout=0\n"; }
};

// What the client adds to the server's behaviour (which the server suites check through it):
// encrypted replies, URL arguments, the kept-alive connection and logging in again after a refusal.
TEST_F(ClientServerTest, EncryptedRepliesArgumentsAndReloginWorkAgainstTheRealServer) {
    EXPECT_EQ(iClient.pingXML(&iServerKey).message, "Ping OK")
        << "an encrypted command gets an encrypted reply";
    HVPSPutOptions offset;
    offset.placement = HVPSPlacement::AtOffset;
    offset.offset = 3;
    offset.seekPosAsArgument = true;
    ASSERT_EQ(iClient.put("data.bin", "abc", 3).status, 201);
    ASSERT_EQ(iClient.put("data.bin", "tail", 4, offset).status, 201);
    EXPECT_EQ(iClient.get("data.bin").body, "abctail");
    EXPECT_EQ(iClient.connectionCount(), 1u) << "successful requests keep the connection";

    // Under the wrong key the server answers a plain error, which is not decrypted, and the URL
    // is left alone.
    HVPSSpaceURL url;
    url.spaceID = 77;
    EXPECT_EQ(iClient.createSpace(HVPSClient::serverKeyFromPassword("other"), "x", "1", &url).errorCode,
              -25104);
    EXPECT_EQ(url.spaceID, 77u);

    HVPSPutOptions verified;
    verified.md5Check = std::string(32, '0');
    EXPECT_EQ(iClient.put("data.bin", "xyz", 3, verified).errorCode, -2);
    EXPECT_TRUE(iClient.put("data.bin", "xyz", 3).ok());
    EXPECT_EQ(iClient.get("data.bin").body, "xyz");
}

// A server that gives an MD5 check one millisecond per request.
class ClientSlowVerifyTest : public hvps_test::ServerWithSpace {
protected:
    std::string extraConfig() override { return "put-verify-timeout=1\n"; }
};

TEST_F(ClientSlowVerifyTest, AVerifiedPutIsRepeatedUntilTheServersDigestCatchesUp) {
    // 4 MiB take several milliseconds to digest, so the first requests time out.
    std::string content(4u << 20, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 31 + (i >> 12));
    HVPSPutOptions verified;
    verified.md5Check = HVPSClient::md5Hex(content.data(), content.size());
    const HVPSReply& reply = iClient.putVerified("big.bin", content.data(), content.size(), verified, 200);
    EXPECT_EQ(reply.status, 201) << reply.errorCode << " " << reply.message;
    EXPECT_GT(iClient.connectionCount(), 1u) << "no MD5 check timeout happened";
    HVPSGetOptions tail;
    tail.seekPos = content.size() - 100;
    EXPECT_EQ(iClient.get("big.bin", tail).body, content.substr(content.size() - 100));
    EXPECT_EQ(iClient.get("big.bin").headerNumber("P1Length"), content.size());
}
