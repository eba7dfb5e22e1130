#pragma once
// An image list filled on demand by string key: the first request of a key loads its image, every later one
// answers the index from the cache, a failed load included. Images are never removed.
#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVector>

#include <string>

class TDynamicImageList {
public:
    // `imageSize`: the size of every image (the system's small icon size in the program).
    explicit TDynamicImageList(QSize imageSize);
    virtual ~TDynamicImageList() = default;

    // The index of `key`'s image, or GetDefaultImageIndex when it has none.
    int GetImageIndex(const std::string& key);
    virtual int GetDefaultImageIndex() const { return -1; }

    int Count() const { return static_cast<int>(FImages.size()); }
    const QImage& Image(int index) const { return FImages.at(index); }
    QSize ImageSize() const { return FImageSize; }

protected:
    // Loads `key`'s image into `image` (of ImageSize); false when it has none.
    virtual bool LoadImage(const std::string& key, QImage& image) = 0;

private:
    QSize FImageSize;
    QVector<QImage> FImages;
    QHash<QString, int> FCache;
};
