#include "SingleInstance.h"

#include "Application.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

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

bool SendToFirstInstance(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                         int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstanceSocketPath(runFolder, serverId));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(EncodeInstanceFrame(message));
    if (!socket.waitForBytesWritten(timeoutMs) && socket.bytesToWrite() > 0) return false;
    // The receipt: without it the server may have closed before it took the frame. Giving up closes the
    // connection without the commit, and the server drops the frame.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    char receipt = 0;
    if (socket.read(&receipt, 1) != 1 || receipt != kFrameReceived) return false;
    socket.write(&kFrameCommitted, 1);
    if (!socket.waitForBytesWritten(timeoutMs) && socket.bytesToWrite() > 0) return false;
    socket.disconnectFromServer();
    return true;
}

// The server's side on the listener thread: the local server, its connections and their readers. Each
// connection takes frames and commits in turn: a whole frame is answered with the receipt at once, and
// handed on when its commit comes.
class TSingleInstance::TListener : public QObject {
public:
    explicit TListener(TSingleInstance& owner) : FOwner(owner) {}

    // Closes the server and its connections: nothing is queued after this.
    void Stop() {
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
        if (!FServer) {
            // No socket options: with them Qt binds elsewhere and renames the socket onto the name, which would
            // replace a live server's socket. The owner-only run folder keeps everybody else out.
            FServer = new QLocalServer(this);
            connect(FServer, &QLocalServer::newConnection, this, &TListener::Accept);
        }
        if (FServer->listen(path)) return true;
        if (FServer->serverError() != QAbstractSocket::AddressInUseError) return false;
        // The name is taken: by a live server (which answers a connection), or by what an ended instance left.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return false;
        }
        QLocalServer::removeServer(path);
        return FServer->listen(path);
    }

private:
    struct TConnection {
        QLocalSocket* Socket = nullptr;
        TInstanceFrameReader Reader;
        // A frame received whole whose commit has not come yet.
        std::optional<TInstanceMessage> Received;
    };

    void Accept() {
        while (QLocalSocket* socket = FServer->nextPendingConnection()) {
            auto connection = std::make_unique<TConnection>();
            connection->Socket = socket;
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

    // Takes what arrived. False when the connection turned out malformed: nothing more of it counts.
    bool Take(TConnection& connection) {
        connection.Reader.Append(connection.Socket->readAll());
        for (;;) {
            using TResult = TInstanceFrameReader::TResult;
            if (connection.Received) {
                TResult result = connection.Reader.NextMark(kFrameCommitted);
                if (result == TResult::NeedMore) return true;
                if (result == TResult::Malformed) return false;
                FOwner.Queue(std::move(*std::exchange(connection.Received, std::nullopt)));
                continue;
            }
            TInstanceMessage message;
            TResult result = connection.Reader.Next(message);
            if (result == TResult::NeedMore) return true;
            if (result == TResult::Malformed) return false;
            connection.Received = std::move(message);
            // A peer that wrote its commit with the frame may be gone already; the commit counts all the same.
            if (connection.Socket->isOpen()) {
                connection.Socket->write(&kFrameReceived, 1);
                connection.Socket->flush();
            }
        }
    }

    void Read(TConnection& connection) {
        // The peer is cut off; the abort drops the connection with its reader.
        if (!Take(connection)) connection.Socket->abort();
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
    bool FStopped = false;
    QLocalServer* FServer = nullptr;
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

bool TSingleInstance::StartServer() {
    if (FListening || FPath.isEmpty() || !IsOwnerOnlyFolder(FRunFolder)) return FListening;
    if (!FThread) {
        FThread = new QThread;
        FThread->setObjectName(QStringLiteral("isSingleInstance listener"));
        FListener = new TListener(*this);
        FListener->moveToThread(FThread);
        FThread->start();
    }
    bool listening = false;
    QMetaObject::invokeMethod(
        FListener, [this, &listening] { listening = FListener->Listen(FPath); }, Qt::BlockingQueuedConnection);
    FListening = listening;
    return FListening;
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

void TSingleInstance::Queue(TInstanceMessage message) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FQueue.push_back(std::move(message));
        ++FReceived;
    }
    emit MessageQueued();
}

// The meta-object code in this object file: a program that uses only the channel links only the channel.
#include "moc_SingleInstance.cpp"
