#include "SingleInstance.h"

#include "Application.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

QString SingleInstanceServerId(const QString& userName) {
    return QString::fromUtf8(kApplicationTitle) + QLatin1Char(' ') + userName;
}

QString SingleInstanceSocketPath(const QString& runFolder, const QString& serverId) {
    // A socket's path has at most 107 bytes, and the machine's folder may be deep: the name stays short, 48
    // bits of the id's digest, plenty to keep a machine's few users apart.
    QByteArray digest = QCryptographicHash::hash(serverId.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return QDir(runFolder).filePath(QStringLiteral("memgui-") + QString::fromLatin1(digest));
}

bool IsOwnerOnlyFolder(const QString& folder) {
    // Writable by this process with no right for group and others: the process's owner's own folder.
    QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink() || !info.isWritable()) return false;
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (info.permissions() & others) == 0;
}

TInstanceClaim::TInstanceClaim(std::unique_ptr<QLockFile> lock, const QString& socketPath)
    : FLock(std::move(lock)), FSocketPath(socketPath) {}

TInstanceClaim::~TInstanceClaim() = default;

std::unique_ptr<TInstanceClaim> TInstanceClaim::Take(const QString& runFolder, const QString& serverId) {
    if (runFolder.isEmpty() || !IsOwnerOnlyFolder(runFolder)) return nullptr;
    const QString socketPath = SingleInstanceSocketPath(runFolder, serverId);
    // The lock file holds a lock of the system's on its open file while its owner runs, which no other
    // process can take; so a claim left by an instance that ended is taken over, a live one's never, however
    // busy it is. No age makes a claim stale.
    auto lock = std::make_unique<QLockFile>(socketPath + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) return nullptr;
    return std::unique_ptr<TInstanceClaim>(new TInstanceClaim(std::move(lock), socketPath));
}

namespace {

bool WriteAll(QLocalSocket& socket, const QByteArray& bytes, int timeoutMs) {
    socket.write(bytes);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeoutMs)) return false;
    }
    return true;
}

bool ReadByte(QLocalSocket& socket, int timeoutMs, char& byte) {
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.read(&byte, 1) == 1;
}

} // namespace

TForwardResult ForwardToFirstInstance(const QString& runFolder, const QString& serverId,
                                      const TInstanceMessage& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstanceSocketPath(runFolder, serverId));
    if (!socket.waitForConnected(timeoutMs)) return TForwardResult::Unanswered;
    QByteArray frame = EncodeInstanceFrame(message);
    // A text the server would refuse goes as its header alone: the refusal comes without the bytes.
    if (frame.size() > kFrameHeaderBytes + qsizetype(kMostFrameText)) frame.truncate(kFrameHeaderBytes);
    if (!WriteAll(socket, frame, timeoutMs)) return TForwardResult::Unanswered;
    // The receipt: without it the server may have closed before it took the frame. Giving up closes the
    // connection without the commit, and the server drops the frame.
    char answer = 0;
    if (!ReadByte(socket, timeoutMs, answer)) return TForwardResult::Unanswered;
    if (answer == kFrameRefused) return TForwardResult::Refused;
    if (answer != kFrameReceived) return TForwardResult::Unanswered;
    // From the commit on the message may be the window's.
    if (!WriteAll(socket, QByteArray(1, kFrameCommitted), timeoutMs)) return TForwardResult::Lost;
    if (!ReadByte(socket, timeoutMs, answer)) return TForwardResult::Lost;
    socket.disconnectFromServer();
    if (answer == kFrameAccepted) return TForwardResult::Taken;
    return answer == kFrameRefused ? TForwardResult::Refused : TForwardResult::Lost;
}

TStartDecision ForwardOrClaim(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                              const TStartTimes& times) {
    QElapsedTimer since;
    since.start();
    for (;;) {
        switch (ForwardToFirstInstance(runFolder, serverId, message, times.StepMs)) {
        case TForwardResult::Taken: return {TStartRole::Forwarded, nullptr};
        case TForwardResult::Refused: return {TStartRole::Refused, nullptr};
        // Sent again, it could run twice.
        case TForwardResult::Lost: return {TStartRole::Unanswered, nullptr};
        case TForwardResult::Unanswered: break;
        }
        // Where no claim can be had, no instance can serve either: this start opens its window, without a server.
        if (runFolder.isEmpty() || !IsOwnerOnlyFolder(runFolder)) return {TStartRole::First, nullptr};
        if (std::unique_ptr<TInstanceClaim> claim = TInstanceClaim::Take(runFolder, serverId))
            return {TStartRole::First, std::move(claim)};
        // A live instance holds the claim: it is starting, ending, or busy with peers that send nothing.
        if (since.elapsed() >= times.GiveUpMs) return {TStartRole::Unanswered, nullptr};
        QThread::msleep(static_cast<unsigned long>(times.RetryMs));
    }
}

// The server's side on the listener thread: the local server, its connections and their readers. Each
// connection takes frames and commits in turn: a whole frame is answered with the receipt at once, and
// handed on when its commit comes, which is answered with the acceptance. A connection silent for too long,
// or the one silent longest when too many are open, is dropped; a server that stopped listening (a failed
// accept closes it) listens again.
class TSingleInstance::TListener : public QObject {
public:
    TListener(TSingleInstance& owner, const TServerLimits& limits) : FOwner(owner), FLimits(limits) {}

    // Closes the server and its connections: nothing is queued after this.
    void Stop() {
        if (FWatch) FWatch->stop();
        for (auto& connection : FConnections) {
            connection->Socket->disconnect(this);
            delete connection->Socket;
        }
        FConnections.clear();
        if (FServer) FServer->close();
        FStopped = true;
    }

    bool Listen(const QString& path) {
        if (FStopped) return false;
        FPath = path;
        if (!FServer) {
            // No socket options: with them Qt binds elsewhere and renames the socket onto the name. The
            // owner-only run folder keeps everybody else out.
            FServer = new QLocalServer(this);
            connect(FServer, &QLocalServer::newConnection, this, &TListener::Accept);
            FWatch = new QTimer(this);
            connect(FWatch, &QTimer::timeout, this, &TListener::Watch);
            FWatch->start(std::max(1, FLimits.WatchMs));
        }
        return ListenNow();
    }

private:
    struct TConnection {
        QLocalSocket* Socket = nullptr;
        TInstanceFrameReader Reader;
        // A frame received whole whose commit has not come yet.
        std::optional<TInstanceMessage> Received;
        // Since the peer last sent something.
        QElapsedTimer Silent;
        // Answered for the last time: what else comes is not read.
        bool Closing = false;
    };
    // What a connection's bytes leave it to: more to come, cut off (malformed), or closed after the answer.
    enum class TNext { More, Cut, Close };

    bool ListenNow() {
        // The owner holds the id's claim: a socket file in the way is what an ended instance left.
        if (QFile::exists(FPath)) QLocalServer::removeServer(FPath);
        if (!FServer->listen(FPath)) return false;
        ++FOwner.FListenCount;
        return true;
    }

    void Watch() {
        if (FStopped) return;
        if (!FServer->isListening()) ListenNow();
        std::vector<TConnection*> silent;
        for (const auto& connection : FConnections) {
            if (connection->Silent.hasExpired(FLimits.IdleMs)) silent.push_back(connection.get());
        }
        for (TConnection* connection : silent) Forget(*connection);
    }

    // Drops the connection at once, with its reader and whatever it had not committed.
    void Forget(TConnection& connection) {
        auto found = std::find_if(FConnections.begin(), FConnections.end(),
                                  [&connection](const auto& item) { return item.get() == &connection; });
        if (found == FConnections.end()) return;
        std::unique_ptr<TConnection> gone = std::move(*found);
        FConnections.erase(found);
        gone->Socket->disconnect(this);
        gone->Socket->abort();
        gone->Socket->deleteLater();
    }

    void Accept() {
        while (QLocalSocket* socket = FServer->nextPendingConnection()) {
            // Past the limit the connection silent longest makes room: peers that only hold connections
            // never keep a real start out.
            while (!FConnections.empty() && int(FConnections.size()) >= std::max(1, FLimits.MostConnections)) {
                auto longest =
                    std::max_element(FConnections.begin(), FConnections.end(), [](const auto& a, const auto& b) {
                        return a->Silent.elapsed() < b->Silent.elapsed();
                    });
                Forget(**longest);
            }
            auto connection = std::make_unique<TConnection>();
            connection->Socket = socket;
            connection->Silent.start();
            TConnection* raw = connection.get();
            FConnections.push_back(std::move(connection));
            connect(socket, &QLocalSocket::readyRead, this, [this, raw] { Read(*raw); });
            // Queued: a write or an abort inside Read may report the close, and Read goes on with the
            // connection.
            connect(
                socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); }, Qt::QueuedConnection);
            if (socket->bytesAvailable() > 0) Read(*raw);
        }
    }

    // Answers the peer with one byte.
    static void Answer(QLocalSocket& socket, char byte) {
        if (!socket.isOpen()) return;
        socket.write(&byte, 1);
        socket.flush();
    }

    // Takes what arrived.
    TNext Take(TConnection& connection) {
        connection.Reader.Append(connection.Socket->readAll());
        for (;;) {
            using TResult = TInstanceFrameReader::TResult;
            if (connection.Received) {
                TResult result = connection.Reader.NextMark(kFrameCommitted);
                if (result == TResult::NeedMore) return TNext::More;
                if (result != TResult::Frame) return TNext::Cut;
                const bool accepted = FOwner.Queue(std::move(*std::exchange(connection.Received, std::nullopt)));
                Answer(*connection.Socket, accepted ? kFrameAccepted : kFrameRefused);
                if (!accepted) return TNext::Close;
                continue;
            }
            TInstanceMessage message;
            TResult result = connection.Reader.Next(message);
            if (result == TResult::NeedMore) return TNext::More;
            if (result == TResult::Malformed) return TNext::Cut;
            // Too long for any command line, or a window that takes nothing more: the sender hears so.
            if (result == TResult::TooLong || !FOwner.Accepting()) {
                Answer(*connection.Socket, kFrameRefused);
                return TNext::Close;
            }
            connection.Received = std::move(message);
            // A peer that wrote its commit with the frame may be gone already; the commit counts all the same.
            Answer(*connection.Socket, kFrameReceived);
        }
    }

    void Read(TConnection& connection) {
        connection.Silent.start();
        if (connection.Closing) {
            connection.Socket->readAll();
            return;
        }
        switch (Take(connection)) {
        case TNext::More: break;
        // The peer is cut off; the abort drops the connection with its reader.
        case TNext::Cut: connection.Socket->abort(); break;
        // The answer goes out first; the close then drops the connection.
        case TNext::Close:
            connection.Closing = true;
            connection.Socket->disconnectFromServer();
            break;
        }
    }

    void Drop(QLocalSocket* socket) {
        auto found = std::find_if(FConnections.begin(), FConnections.end(),
                                  [socket](const auto& connection) { return connection->Socket == socket; });
        if (found == FConnections.end()) return;
        // A commit that came with the close still counts; a frame without one, or cut off, goes with its reader.
        std::unique_ptr<TConnection> connection = std::move(*found);
        FConnections.erase(found);
        socket->disconnect(this);
        if (connection->Received && socket->bytesAvailable() > 0) {
            connection->Reader.Append(socket->readAll());
            if (connection->Reader.NextMark(kFrameCommitted) == TInstanceFrameReader::TResult::Frame)
                FOwner.Queue(std::move(*connection->Received));
        }
        socket->deleteLater();
    }

    TSingleInstance& FOwner;
    const TServerLimits FLimits;
    bool FStopped = false;
    QString FPath;
    QLocalServer* FServer = nullptr;
    QTimer* FWatch = nullptr;
    std::vector<std::unique_ptr<TConnection>> FConnections;
};

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {}

TSingleInstance::~TSingleInstance() {
    if (!FThread) return;
    // The listener closes and goes on its own thread, with its server and connections.
    QMetaObject::invokeMethod(
        FListener, [listener = FListener] { listener->Stop(); }, Qt::BlockingQueuedConnection);
    QObject::connect(FThread, &QThread::finished, FListener, &QObject::deleteLater);
    FThread->quit();
    FThread->wait();
    delete FThread;
}

void TSingleInstance::SetServerId(const QString& runFolder, const QString& serverId) {
    FRunFolder = runFolder;
    FId = serverId;
    FPath = SingleInstanceSocketPath(runFolder, serverId);
}

void TSingleInstance::SetClaim(std::unique_ptr<TInstanceClaim> claim) { FClaim = std::move(claim); }

bool TSingleInstance::StartServer() {
    if (FListening || FPath.isEmpty() || !IsOwnerOnlyFolder(FRunFolder)) return FListening;
    if (FClaim && FClaim->SocketPath() != FPath) FClaim.reset();
    if (!FClaim) FClaim = TInstanceClaim::Take(FRunFolder, FId);
    // Another instance of the id lives: its socket is left alone, however busy it is.
    if (!FClaim) return false;
    if (!FThread) {
        FThread = new QThread;
        FThread->setObjectName(QStringLiteral("isSingleInstance listener"));
        FListener = new TListener(*this, FLimits);
        FListener->moveToThread(FThread);
        FThread->start();
    }
    bool listening = false;
    QMetaObject::invokeMethod(
        FListener, [this, &listening] { listening = FListener->Listen(FPath); }, Qt::BlockingQueuedConnection);
    FListening = listening;
    return FListening;
}

void TSingleInstance::StopAccepting() {
    std::lock_guard<std::mutex> hold(FLock);
    FRefusing = true;
}

bool TSingleInstance::Accepting() const {
    std::lock_guard<std::mutex> hold(FLock);
    return !FRefusing;
}

bool TSingleInstance::TakeMessage(TInstanceMessage& message) {
    std::lock_guard<std::mutex> hold(FLock);
    if (FQueue.empty()) return false;
    message = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
}

size_t TSingleInstance::QueuedCount() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FQueue.size();
}

uint64_t TSingleInstance::ReceivedCount() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FReceived;
}

bool TSingleInstance::Queue(TInstanceMessage message) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (FRefusing) return false;
        FQueue.push_back(std::move(message));
        ++FReceived;
    }
    emit MessageQueued();
    return true;
}

// The meta-object code in this object file: a program that uses only the channel links only the channel.
#include "moc_SingleInstance.cpp"
