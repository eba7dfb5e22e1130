#include "ImageList.h"

TDynamicImageList::TDynamicImageList(QSize imageSize) : FImageSize(imageSize) {}

int TDynamicImageList::GetImageIndex(const std::string& key) {
    const QString name = QString::fromStdString(key);
    if (const auto found = FCache.constFind(name); found != FCache.constEnd()) return found.value();
    QImage image(FImageSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    int index = GetDefaultImageIndex();
    if (LoadImage(key, image)) {
        FImages.push_back(image);
        index = Count() - 1;
    }
    // A failure is kept too, so that a missing file is not asked for again.
    FCache.insert(name, index);
    return index;
}
