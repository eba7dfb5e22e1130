#include "SingleInstance.h"

#include "Application.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

struct TSingleInstance::TConnection {
    QLocalSocket* Socket = nullptr;
    TInstanceFrameReader Reader;
};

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
    // The receipt: without it the server may have closed before it took the frame.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    char receipt = 0;
    bool ok = socket.read(&receipt, 1) == 1 && receipt == kFrameReceived;
    socket.disconnectFromServer();
    return ok;
}

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {}

TSingleInstance::~TSingleInstance() {
    for (auto& connection : FConnections) connection->Socket->disconnect(this);
    if (FServer) FServer->close();
}

void TSingleInstance::SetServerId(const QString& runFolder, const QString& serverId) {
    FRunFolder = runFolder;
    FId = serverId;
    FPath = SingleInstanceSocketPath(runFolder, serverId);
}

bool TSingleInstance::IsListening() const { return FServer && FServer->isListening(); }

bool TSingleInstance::StartServer() {
    if (IsListening() || FPath.isEmpty() || !IsOwnerOnlyFolder(FRunFolder)) return IsListening();
    if (!FServer) {
        // No socket options: with them Qt binds elsewhere and renames the socket onto the name, which would
        // replace a live server's socket. The owner-only run folder keeps everybody else out.
        FServer = new QLocalServer(this);
        connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::Accept);
    }
    if (FServer->listen(FPath)) return true;
    if (FServer->serverError() != QAbstractSocket::AddressInUseError) return false;
    // The name is taken: by a live server (which answers a connection), or by what an ended instance left.
    QLocalSocket probe;
    probe.connectToServer(FPath);
    if (probe.waitForConnected(1000)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(FPath);
    return FServer->listen(FPath);
}

bool TSingleInstance::TakeMessage(TInstanceMessage& message) {
    if (FQueue.empty()) return false;
    message = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
}

void TSingleInstance::Accept() {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        auto connection = std::make_unique<TConnection>();
        connection->Socket = socket;
        TConnection* raw = connection.get();
        FConnections.push_back(std::move(connection));
        connect(socket, &QLocalSocket::readyRead, this, [this, raw] { Read(*raw); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); });
        if (socket->bytesAvailable() > 0) Read(*raw);
    }
}

void TSingleInstance::Read(TConnection& connection) {
    QLocalSocket* socket = connection.Socket;
    connection.Reader.Append(socket->readAll());
    bool queued = false;
    for (;;) {
        TInstanceMessage message;
        auto result = connection.Reader.Next(message);
        if (result == TInstanceFrameReader::TResult::NeedMore) break;
        if (result == TInstanceFrameReader::TResult::Malformed) {
            // Nothing of a malformed connection is queued after this point; the peer is cut off.
            socket->abort();
            break;
        }
        FQueue.push_back(std::move(message));
        socket->write(&kFrameReceived, 1);
        queued = true;
    }
    if (queued) emit MessageQueued();
}

void TSingleInstance::Drop(QLocalSocket* socket) {
    // A frame cut off by the close stays unqueued: it goes with its reader.
    std::erase_if(FConnections, [socket](const auto& connection) { return connection->Socket == socket; });
    socket->deleteLater();
}

// The meta-object code in this object file: a program that uses only the channel links only the channel.
#include "moc_SingleInstance.cpp"
