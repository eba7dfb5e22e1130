// One instance per machine user: the frames on the wire, the switches of the program, and the channel between
// a later start and the first instance's server in an owner-only run folder, with its stale sockets, servers
// that do not answer and peers that send garbage.
#include "InstanceFrames.h"
#include "ProgramSwitches.h"
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the main thread's events until the condition holds.
void PumpUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// Runs the main thread's events until the condition holds; false when it still does not after the bound
// (which only ends a run that went wrong).
bool PumpWithin(const std::function<bool()>& done, int boundMs = 20000) {
    QElapsedTimer since;
    since.start();
    while (!done()) {
        if (since.hasExpired(boundMs)) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs the work on a thread of its own while this thread runs its events (the server's side may be here).
template <typename TWork>
auto OffThread(TWork work) {
    auto result = std::async(std::launch::async, std::move(work));
    PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
}

// A later start's hand-over, on a thread of its own (it blocks on the server, which runs on this thread).
TForwardResult Forward(const QString& folder, const QString& id, const TInstanceMessage& message) {
    return OffThread([=] { return ForwardToFirstInstance(folder, id, message, 10000); });
}
bool Send(const QString& folder, const QString& id, const TInstanceMessage& message) {
    return Forward(folder, id, message) == TForwardResult::Taken;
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
    using TResult = TInstanceFrameReader::TResult;
    struct Case {
        const char* name;
        QByteArray bytes;
        TResult result;
    } cases[] = {
        {"too large", header(1, kMostFrameText + 1) + QByteArray(16, 'a'), TResult::TooLong},
        {"largest size field", header(1, 0xFFFFFFFF), TResult::TooLong},
        {"not UTF-8", header(1, 2) + QByteArray("\xC3\x28", 2), TResult::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TInstanceFrameReader reader;
        reader.Append(c.bytes);
        reader.Append(EncodeInstanceFrame({kShowWindow, {}}));
        TInstanceMessage message;
        EXPECT_EQ(reader.Next(message), c.result);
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

TEST_F(SingleInstanceChannel, AStaleSocketIsRemovedOnlyByTheClaimOfItsId) {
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
        QByteArray answer = {}; // what the server answered before it cut the peer off
    } cases[] = {
        {"oversized", header(kRunCommandLine, 1u << 30) + good, true, QByteArray(1, kFrameRefused)},
        {"not UTF-8", header(kRunCommandLine, 3) + QByteArray("\xFF\xFE\xFD", 3) + good, true},
        {"cut off by the close", good.left(good.size() - 1), false},
        {"header only", header(kRunCommandLine, 20), false},
        // A whole frame whose sender closes without the commit: it gave up.
        {"no commit", good, false},
        {"something else than the commit", good + "X" + good + kFrameCommitted, true, QByteArray(1, kFrameReceived)},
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
            EXPECT_EQ(raw.readAll(), c.answer);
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
    while (raw.bytesAvailable() < qint64(2 * sent.size()) && raw.waitForReadyRead(10000)) {}
    QByteArray answers;
    for (size_t i = 0; i < sent.size(); ++i) answers += QByteArray(1, kFrameReceived) + kFrameAccepted;
    EXPECT_EQ(raw.readAll(), answers) << "a receipt and an acceptance for each";
    raw.disconnectFromServer();
    AwaitReceived(server, sent.size());
    PumpUntil([&] { return reported == int(sent.size()); });
    EXPECT_EQ(Taken(server), sent);
}

// Any command line Windows passes arrives whole, 32,767 characters of three bytes of UTF-8 each; a longer one
// is refused, and the start that sent it hears so.
TEST_F(SingleInstanceChannel, ACommandLineWindowsCanPassIsCarriedAndALongerOneRefused) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    const QString longest(int(kMostCommandLineUnits), QChar(0x8A9E)); // "語"
    ASSERT_EQ(longest.toUtf8().size(), qsizetype(kMostFrameText));
    struct Case {
        const char* name;
        QString text;
        TForwardResult result;
    } cases[] = {
        {"the longest", longest, TForwardResult::Taken},
        {"a byte more", longest + QLatin1Char('x'), TForwardResult::Refused},
        {"far more", QString(200000, QLatin1Char('x')), TForwardResult::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = server.ReceivedCount();
        EXPECT_EQ(Forward(RunFolder(), kAlice, {kRunCommandLine, c.text}), c.result);
        if (c.result == TForwardResult::Taken) {
            AwaitReceived(server, before + 1);
            EXPECT_EQ(Taken(server), (std::vector<TInstanceMessage>{{kRunCommandLine, c.text}}));
        } else {
            EXPECT_EQ(server.ReceivedCount(), before);
        }
    }
    EXPECT_EQ(ForwardOrClaim(RunFolder(), kAlice, {kRunCommandLine, cases[1].text}).Role, TStartRole::Refused)
        << "a refused start does not go on as a first instance";
    EXPECT_EQ(server.QueuedCount(), 0u);
}

// A server that stopped accepting (its window is quitting) refuses every frame, also one whose receipt came
// before and whose commit comes after, and queues nothing.
TEST_F(SingleInstanceChannel, AServerThatStoppedAcceptingRefusesAndQueuesNothing) {
    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    QLocalSocket raw;
    raw.connectToServer(server.SocketPath());
    ASSERT_TRUE(raw.waitForConnected(10000));
    raw.write(EncodeInstanceFrame({kRunCommandLine, QStringLiteral("memgui /add:type=logon,letter=T,size=16M")}));
    ASSERT_TRUE(PumpWithin([&] { return raw.bytesAvailable() > 0; }));
    EXPECT_EQ(raw.readAll(), QByteArray(1, kFrameReceived));

    server.StopAccepting();
    raw.write(&kFrameCommitted, 1);
    ASSERT_TRUE(PumpWithin([&] { return raw.bytesAvailable() > 0; }));
    EXPECT_EQ(raw.readAll(), QByteArray(1, kFrameRefused)) << "the commit after the stop";
    EXPECT_EQ(Forward(RunFolder(), kAlice, {kShowWindow, {}}), TForwardResult::Refused);
    EXPECT_EQ(server.ReceivedCount(), 0u);
    EXPECT_EQ(server.QueuedCount(), 0u);
}

// Peers that connect and send nothing are dropped: past the limit the one silent longest, and each once it
// has been silent too long; a real start is served meanwhile.
TEST_F(SingleInstanceChannel, SilentAndExcessConnectionsAreDroppedAndARealStartIsServed) {
    struct Case {
        const char* name;
        TServerLimits limits;
        size_t dropped; // of the ten silent peers, the oldest ones
    } cases[] = {
        {"past the limit", {4, 600000, 10}, 6},
        {"silent too long", {64, 50, 10}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSingleInstance server;
        server.SetLimits(c.limits);
        server.SetServerId(RunFolder(), kAlice);
        ASSERT_TRUE(server.StartServer());
        std::vector<std::unique_ptr<QLocalSocket>> silent;
        for (int i = 0; i < 10; ++i) {
            silent.push_back(std::make_unique<QLocalSocket>());
            silent.back()->connectToServer(server.SocketPath());
            // The server takes them in the order they came.
            ASSERT_TRUE(silent.back()->waitForConnected(10000));
        }
        const auto gone = [&](size_t i) { return silent[i]->state() == QLocalSocket::UnconnectedState; };
        ASSERT_TRUE(PumpWithin([&] {
            for (size_t i = 0; i < c.dropped; ++i)
                if (!gone(i)) return false;
            return true;
        })) << "the oldest silent peers are dropped";
        for (size_t i = c.dropped; i < silent.size(); ++i) EXPECT_FALSE(gone(i)) << i;
        EXPECT_TRUE(Send(RunFolder(), kAlice, {kShowWindow, {}}));
        EXPECT_EQ(Taken(server).size(), 1u);
    }
}

// A live instance holds the claim of its id: a second server never takes its socket, not even while the live
// one is too busy to answer (its queue of connections full), and no start goes on as a first instance then.
TEST_F(SingleInstanceChannel, AnInstanceHoldingTheClaimKeepsItsSocketHoweverBusy) {
    const QString path = SingleInstanceSocketPath(RunFolder(), kAlice);
    std::unique_ptr<TInstanceClaim> live = TInstanceClaim::Take(RunFolder(), kAlice);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(TInstanceClaim::Take(RunFolder(), kAlice), nullptr) << "one claim at a time";
    // The live instance's socket, whose thread takes no connection now: peers fill its queue.
    QLocalServer busy;
    ASSERT_TRUE(busy.listen(path));
    std::vector<int> peers;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), native.size());
    for (int i = 0; i < 4096; ++i) {
        int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(peer, 0);
        if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(peer);
            break;
        }
        peers.push_back(peer);
    }
    struct stat before {};
    ASSERT_EQ(stat(native.constData(), &before), 0);

    TSingleInstance second;
    second.SetServerId(RunFolder(), kAlice);
    EXPECT_FALSE(second.StartServer());
    struct stat after {};
    ASSERT_EQ(stat(native.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket is the same file";
    const TStartDecision start = ForwardOrClaim(RunFolder(), kAlice, {kShowWindow, {}}, TStartTimes{200, 10, 300});
    EXPECT_EQ(start.Role, TStartRole::Unanswered);
    EXPECT_EQ(start.Claim, nullptr);
    for (int peer : peers) close(peer);
}

// A later start forwards to the running instance; with none, it claims the id and is the first, and the
// server listens under that claim; where the run folder is not the user's alone it is the first without one.
TEST_F(SingleInstanceChannel, AStartForwardsOrClaimsTheId) {
    const TStartTimes quick{2000, 10, 300};
    TStartDecision first = ForwardOrClaim(RunFolder(), kAlice, {kShowWindow, {}}, quick);
    EXPECT_EQ(first.Role, TStartRole::First);
    ASSERT_NE(first.Claim, nullptr);
    EXPECT_EQ(OffThread([&] {
                  return ForwardOrClaim(RunFolder(), kAlice, {kShowWindow, {}}, quick).Role;
              }),
              TStartRole::Unanswered)
        << "the first holds the claim and does not listen yet";

    TSingleInstance server;
    server.SetServerId(RunFolder(), kAlice);
    server.SetClaim(std::move(first.Claim));
    ASSERT_TRUE(server.StartServer());
    const TInstanceMessage line{kRunCommandLine, QStringLiteral("memgui /mount:all")};
    TStartDecision later = OffThread([&] { return ForwardOrClaim(RunFolder(), kAlice, line, quick); });
    EXPECT_EQ(later.Role, TStartRole::Forwarded);
    EXPECT_EQ(later.Claim, nullptr);
    EXPECT_EQ(Taken(server), std::vector<TInstanceMessage>{line});

    ASSERT_TRUE(QFile::setPermissions(RunFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ExeOther));
    TStartDecision open = ForwardOrClaim(RunFolder(), kBob, {kShowWindow, {}}, quick);
    EXPECT_EQ(open.Role, TStartRole::First);
    EXPECT_EQ(open.Claim, nullptr);
}

// A failed accept (the process out of descriptors) closes Qt's server: it listens again, and a later start
// is served.
TEST_F(SingleInstanceChannel, AFailedAcceptDoesNotEndTheServer) {
    TSingleInstance server;
    server.SetLimits({32, 600000, 10});
    server.SetServerId(RunFolder(), kAlice);
    ASSERT_TRUE(server.StartServer());
    ASSERT_EQ(server.ListenCount(), 1u);
    const QByteArray native = QFile::encodeName(server.SocketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), native.size());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    {
        const int lowest = open("/dev/null", O_RDONLY);
        ASSERT_GE(lowest, 0);
        fillers.push_back(lowest);
        rlimit low = saved;
        low.rlim_cur = rlim_t(lowest) + 16;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        // One descriptor for a peer; the server then finds none for the connection.
        close(fillers.back());
        fillers.pop_back();
        const int peer = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        fillers.push_back(peer);
        const bool again = PumpWithin([&] { return server.ListenCount() >= 2; });
        for (int fd : fillers) close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(again) << "the server listens again";
    }
    EXPECT_TRUE(QFile::exists(server.SocketPath()));
    EXPECT_TRUE(Send(RunFolder(), kAlice, {kShowWindow, {}}));
    EXPECT_EQ(Taken(server).size(), 1u);
}

} // namespace
