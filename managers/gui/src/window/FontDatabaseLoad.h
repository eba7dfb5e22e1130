#pragma once
// The font database loaded on a thread of its own: reading the system's fonts is the largest part of the
// first text a window measures, and a window under construction has other work until then. The first
// measure waits for the load (the database is shared and guarded by Qt); the object waits for its thread.
#include <thread>

class TFontDatabaseLoad {
public:
    TFontDatabaseLoad();
    ~TFontDatabaseLoad();
    TFontDatabaseLoad(const TFontDatabaseLoad&) = delete;
    TFontDatabaseLoad& operator=(const TFontDatabaseLoad&) = delete;

private:
    std::thread FThread;
};
