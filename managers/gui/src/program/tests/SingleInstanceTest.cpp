// One instance per machine user: the frames on the wire, the switches of the program, and the channel between
// a later start and the first instance's server in an owner-only run folder, with its stale sockets, servers
// that do not answer and peers that send garbage.
#include "InstanceFrames.h"
#include "ProgramSwitches.h"
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the main thread's events until the condition holds.
void PumpUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// A later start's hand-over, on a thread of its own (it blocks on the server, which runs on this thread).
bool Send(const QString& folder, const QString& id, const TInstanceMessage& message) {
    auto result = std::async(std::launch::async, [=] { return SendToFirstInstance(folder, id, message, 10000); });
    PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
}

// Lets the main thread run until the server has queued `count` messages in all.
void AwaitReceived(TSingleInstance& server, uint64_t count) {
    PumpUntil([&] { return server.ReceivedCount() >= count; });
}

std::vector<TInstanceMessage> Taken(TSingleInstance& server) {
    std::vector<TInstanceMessage> messages;
    TInstanceMessage message;
    while (server.TakeMessage(message)) messages.push_back(message);
    return messages;
}

const QString kAlice = SingleInstanceServerId(QStringLiteral("alice"));
const QString kBob = SingleInstanceServerId(QStringLiteral("bob"));

class SingleInstanceChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Folder.isValid()); }
    QString RunFolder() const { return Folder.path(); }
    QTemporaryDir Folder; // made owner-only
};

TEST(SingleInstanceSwitches, AreExactAndSearchedFromTheLast) {
    struct Case {
        std::vector<std::string> arguments;
        bool install;
    } cases[] = {
        {{"memgui", "/install"}, true},
        {{"memgui", "-install"}, true},
        {{"memgui", "/Install"}, false},
        {{"memgui", "install"}, false},
        {{"memgui", "/install:x"}, false},
        {{"memgui", "//install"}, false},
        {{"/install"}, false}, // the program's own path is no parameter
        {{"memgui", "/mount:all", "-hide", "/install"}, true},
        {{"memgui", "/install", "/mount:all"}, true},
        {{"memgui"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JoinCommandLine(c.arguments));
        EXPECT_EQ(HasSwitch(c.arguments, "install"), c.install);
    }
}

TEST(SingleInstanceSwitches, TheCommandLineKeepsParametersWithBlanksTogether) {
    EXPECT_EQ(JoinCommandLine({"C:\\Program Files\\memgui.exe", "/mount:all", "/import:C:\\My Disks\\a.xml", ""}),
              "\"C:\\Program Files\\memgui.exe\" /mount:all \"/import:C:\\My Disks\\a.xml\" \"\"");
}

TEST(SingleInstanceFrames, AreTakenWholeHoweverTheBytesArrive) {
    QByteArray wire = EncodeInstanceFrame({kRunCommandLine, QStringLiteral("memgui /mount:all \u00E9\u20AC")}) +
                      EncodeInstanceFrame({kShowWindow, {}}) + EncodeInstanceFrame({7, QStringLiteral("x")});
    for (int chunk : {1, 3, 8, int(wire.size())}) {
        SCOPED_TRACE(chunk);
        TInstanceFrameReader reader;
        std::vector<TInstanceMessage> messages;
        for (qsizetype at = 0; at < wire.size(); at += chunk) {
            reader.Append(wire.mid(at, chunk));
            TInstanceMessage message;
            while (reader.Next(message) == TInstanceFrameReader::TResult::Frame) messages.push_back(message);
        }
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0], (TInstanceMessage{kRunCommandLine, QStringLiteral("memgui /mount:all \u00E9\u20AC")}));
        EXPECT_EQ(messages[1], (TInstanceMessage{kShowWindow, {}}));
        EXPECT_EQ(messages[2].Type, 7u);
        EXPECT_FALSE(reader.HasPartialFrame());
    }
}

TEST(SingleInstanceFrames, AMalformedFrameEndsTheConnectionsFrames) {
    auto header = [](uint32_t type, uint32_t size) {
        QByteArray bytes;
        for (uint32_t value : {type, size})
            for (int shift = 24; shift >= 0; shift -= 8) bytes.append(char((value >> shift) & 0xFF));
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"too large", header(1, kMostFrameText + 1) + QByteArray(16, 'a')},
        {"largest size field", header(1, 0xFFFFFFFF)},
        {"not UTF-8", header(1, 2) + QByteArray("\xC3\x28", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TInstanceFrameReader reader;
        reader.Append(c.bytes);
        reader.Append(EncodeInstanceFrame({kShowWindow, {}}));
        TInstanceMessage message;
        EXPECT_EQ(reader.Next(message), TInstanceFrameReader::TResult::Malformed);
        EXPECT_EQ(reader.Next(message), TInstanceFrameReader::TResult::Malformed) << "nothing after it is taken";
    }
    TInstanceFrameReader largest;
    largest.Append(EncodeInstanceFrame({kRunCommandLine, QString(kMostFrameText, QLatin1Char('x'))}));
    TInstanceMessage message;
    EXPECT_EQ(largest.Next(message), TInstanceFrameReader::TResult::Frame);
}

TEST_F(SingleInstanceChannel, ALaterStartHandsItsRequestToTheFirstInstanceOfItsUser) {
    EXPECT_FALSE(Send(RunFolder(), kAlice, {kShowWindow, {}})) << "first start: nobody answers";

    TSingleInstance alice, bob;
    alice.SetServerId(RunFolder(), kAlice);
    bob.SetServerId(RunFolder(), kBob);
    ASSERT_TRUE(alice.StartServer());
    ASSERT_TRUE(bob.StartServer()) << "another machine user has a server of his own";
    EXPECT_NE(alice.SocketPath(), bob.SocketPath());
    EXPECT_TRUE(alice.SocketPath().startsWith(RunFolder() + QLatin1Char('/')));

    struct Case {
        const char* name;
        QString id;
        TInstanceMessage message;
    } cases[] = {
        {"with parameters", kAlice, {kRunCommandLine, QStringLiteral("\"C:\\Tools\\memgui.exe\" /mount:all")}},
        {"without parameters", kAlice, {kShowWindow, {}}},
        {"only hide", kAlice, {kRunCommandLine, QStringLiteral("memgui.exe /hide")}},
        {"another user", kBob, {kShowWindow, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSingleInstance& receiver = c.id == kAlice ? alice : bob;
        TSingleInstance& other = c.id == kAlice ? bob : alice;
        const uint64_t before = receiver.ReceivedCount();
        ASSERT_TRUE(Send(RunFolder(), c.id, c.message));
        AwaitReceived(receiver, before + 1);
        EXPECT_EQ(Taken(receiver), std::vector<TInstanceMessage>{c.message});
        EXPECT_TRUE(Taken(other).empty());
    }

    TSingleInstance second;
    second.SetServerId(RunFolder(), kAlice);
    EXPECT_FALSE(second.StartServer()) << "a live server keeps its socket";
    const uint64_t before = alice.ReceivedCount();
    EXPECT_TRUE(Send(RunFolder(), kAlice, {kShowWindow, {}}));
    AwaitReceived(alice, before + 1);
    EXPECT_EQ(Taken(alice).size(), 1u);
}

TEST_F(SingleInstanceChannel, MessagesArriveInTheOrderSentAndEachIsReported) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    int reported = 0;
    QObject::connect(&server, &TSingleInstance::MessageQueued, &server, [&] { ++reported; });
    std::vector<TInstanceMessage> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back({kRunCommandLine, QStringLiteral("memgui /mount:%1").arg(QChar('R' + i))});
        ASSERT_TRUE(Send(RunFolder(), kAlice, sent.back()));
    }
    PumpUntil([&] { return reported == 5; });
    EXPECT_EQ(Taken(server), sent);
}

TEST_F(SingleInstanceChannel, AStaleSocketIsRemovedOnlyAfterItsConnectFailed) {
    QString path = SingleInstanceSocketPath(RunFolder(), kAlice);
    // What an instance that ended without closing leaves: a bound socket that nobody listens on.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray native = QFile::encodeName(path);
    ASSERT_LT(size_t(native.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, native.constData(), native.size());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(stale);
    ASSERT_TRUE(QFile::exists(path));

    EXPECT_FALSE(Send(RunFolder(), kAlice, {kShowWindow, {}})) << "a stale socket answers nobody";
    EXPECT_TRUE(QFile::exists(path)) << "the client removes nothing";
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    EXPECT_TRUE(Send(RunFolder(), kAlice, {kShowWindow, {}}));
    AwaitReceived(server, 1);
    EXPECT_EQ(Taken(server).size(), 1u);
}

TEST_F(SingleInstanceChannel, AServerThatAcceptsAndClosesMakesTheLaterStartAFirstInstance) {
    QLocalServer closer;
    ASSERT_TRUE(closer.listen(SingleInstanceSocketPath(RunFolder(), kAlice)));
    QObject::connect(&closer, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = closer.nextPendingConnection()) {
            socket->abort();
            socket->deleteLater();
        }
    });
    EXPECT_FALSE(Send(RunFolder(), kAlice, {kRunCommandLine, QStringLiteral("memgui /mount:all")}));
}

TEST_F(SingleInstanceChannel, ARunFolderOthersMayEnterGetsNoServer) {
    ASSERT_TRUE(QFile::setPermissions(RunFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                       QFileDevice::ExeOther));
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    EXPECT_FALSE(server.StartServer());
    EXPECT_FALSE(QFile::exists(server.SocketPath()));
    EXPECT_FALSE(IsOwnerOnlyFolder(RunFolder() + QStringLiteral("/missing")));
}

TEST_F(SingleInstanceChannel, MalformedOrCutOffFramesFromARawClientHaveNoEffect) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    auto header = [](uint32_t type, uint32_t size) {
        QByteArray bytes;
        for (uint32_t value : {type, size})
            for (int shift = 24; shift >= 0; shift -= 8) bytes.append(char((value >> shift) & 0xFF));
        return bytes;
    };
    QByteArray good = EncodeInstanceFrame({kRunCommandLine, QStringLiteral("memgui /del:all")});
    struct Case {
        const char* name;
        QByteArray bytes;
        bool serverCutsOff;
        bool receipt = false; // a whole frame came first, and its receipt may be there
    } cases[] = {
        {"oversized", header(kRunCommandLine, 1u << 30) + good, true},
        {"not UTF-8", header(kRunCommandLine, 3) + QByteArray("\xFF\xFE\xFD", 3) + good, true},
        {"cut off by the close", good.left(good.size() - 1), false},
        {"header only", header(kRunCommandLine, 20), false},
        // A whole frame whose sender closes without the commit: it gave up and goes on as a first instance.
        {"no commit", good, false, true},
        {"something else than the commit", good + "X" + good + kFrameCommitted, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket raw;
        raw.connectToServer(server.SocketPath());
        ASSERT_TRUE(raw.waitForConnected(10000));
        raw.write(c.bytes);
        raw.flush();
        if (c.serverCutsOff) {
            PumpUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; });
            if (!c.receipt) {
                EXPECT_EQ(raw.bytesAvailable(), 0) << "no receipt";
            }
        } else {
            raw.disconnectFromServer();
        }
        // A proper start afterwards is served, and is all that was queued.
        const uint64_t before = server.ReceivedCount();
        ASSERT_TRUE(Send(RunFolder(), kAlice, {kShowWindow, {}}));
        AwaitReceived(server, before + 1);
        EXPECT_EQ(Taken(server), (std::vector<TInstanceMessage>{{kShowWindow, {}}}));
    }
}

TEST_F(SingleInstanceChannel, TheReceiptComesWhileTheServersThreadIsBusy) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    // The later start runs right here: the thread the server was made on runs no events meanwhile, as the
    // window's thread does while it mounts disks.
    const TInstanceMessage message{kRunCommandLine, QStringLiteral("memgui /mount:all")};
    EXPECT_TRUE(SendToFirstInstance(RunFolder(), kAlice, message, 10000));
    AwaitReceived(server, 1);
    EXPECT_EQ(Taken(server), std::vector<TInstanceMessage>{message});
}

TEST_F(SingleInstanceChannel, FramesThatArriveInOneWriteAreEachQueuedOnceInOrder) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    int reported = 0;
    QObject::connect(&server, &TSingleInstance::MessageQueued, &server, [&] { ++reported; });
    const std::vector<TInstanceMessage> sent = {{kRunCommandLine, QStringLiteral("memgui /hide")},
                                                {kShowWindow, {}},
                                                {kRunCommandLine, QStringLiteral("memgui /mount:all")}};
    QByteArray wire;
    for (const TInstanceMessage& message : sent) wire += EncodeInstanceFrame(message) + kFrameCommitted;
    QLocalSocket raw;
    raw.connectToServer(server.SocketPath());
    ASSERT_TRUE(raw.waitForConnected(10000));
    raw.write(wire);
    ASSERT_TRUE(raw.waitForBytesWritten(10000));
    while (raw.bytesAvailable() < qint64(sent.size()) && raw.waitForReadyRead(10000)) {}
    EXPECT_EQ(raw.readAll(), QByteArray(int(sent.size()), kFrameReceived)) << "a receipt for each";
    raw.disconnectFromServer();
    AwaitReceived(server, sent.size());
    PumpUntil([&] { return reported == int(sent.size()); });
    EXPECT_EQ(Taken(server), sent);
}

} // namespace
