/*
 * Supplies file icons to the image list. The base class calls LoadImage on a key's first request,
 * and LoadImage draws the icon from the source (MachineFileIcon by default) into the transparent
 * image it is given.
 */
#include "FileIcon.h"

#include "core/Text.h"

#include <windows.h>

#include <QApplication>
#include <QPainter>
#include <QStyle>

TFileIconCache::TFileIconCache(QSize imageSize, TFileIconSource source)
    : TDynamicImageList(imageSize), FSource(source ? std::move(source) : TFileIconSource(&MachineFileIcon)) {}

QIcon TFileIconCache::MachineFileIcon(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Utf8ToUtf16(path).c_str());
    // A path that does not exist gets a null icon, so LoadImage reports no image.
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return QApplication::style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
}

bool TFileIconCache::LoadImage(const std::string& key, QImage& image) {
    const QIcon icon = FSource(key);
    if (icon.isNull()) return false;
    const QPixmap pixmap = icon.pixmap(ImageSize());
    if (pixmap.isNull()) return false;
    QPainter painter(&image);
    painter.drawPixmap(0, 0, pixmap);
    return true;
}
