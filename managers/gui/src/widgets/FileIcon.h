#pragma once
// The image list of file icons, keyed by a file's path on the machine.
#include "ImageList.h"

#include <QIcon>

#include <functional>
#include <string>

// The icon of the file at a path; a null icon when it has none.
using TFileIconSource = std::function<QIcon(const std::string& path)>;

class TFileIconCache : public TDynamicImageList {
public:
    // `source`: where icons come from; the default gives the style's file icon to a file that exists on the
    // machine and none to a missing one.
    explicit TFileIconCache(QSize imageSize, TFileIconSource source = {});

    static QIcon MachineFileIcon(const std::string& path);

protected:
    bool LoadImage(const std::string& key, QImage& image) override;

private:
    TFileIconSource FSource;
};
