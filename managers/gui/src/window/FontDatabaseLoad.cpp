#include "FontDatabaseLoad.h"

#include <QFontDatabase>
#include <QStringList>

#include <atomic>

TFontDatabaseLoad::TFontDatabaseLoad() {
    // Once per process: a later window finds the database loaded.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    FThread = std::thread([] { QFontDatabase::families(); });
}

TFontDatabaseLoad::~TFontDatabaseLoad() {
    if (FThread.joinable()) FThread.join();
}
