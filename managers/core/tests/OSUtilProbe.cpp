// A program of the machine that prints the operating-system utilities' answers, one "name=value" a line,
// and the space of each folder given on its command line, so that a test can see them through the socket.
#include <core/OSUtil.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    TOSUtil& os = OSUtilInstance();
    std::string userData = os.GetUserDataDir();
    std::printf("user=%s\n", os.GetUserName().c_str());
    std::printf("computer=%s\n", os.GetComputerName().c_str());
    std::printf("userdata=%s\n", userData.c_str());
    std::printf("common=%s\n", os.GetCommonDataDir().c_str());
    std::printf("firstday=%d\n", os.GetFirstDayOfWeek());
    std::printf("smallicon=%dx%d\n", os.GetSmallIconSize().cx, os.GetSmallIconSize().cy);
    std::printf("expanded=%s\n", os.ExpandEnvVars("%USERNAME%|%TEMP%").c_str());
    std::printf("writable=%d\n", os.IsFolderWritable(userData) ? 1 : 0);
    std::string free;
    for (char letter : GetFreeDriveLetters()) free += letter;
    std::printf("free=%s\n", free.c_str());
    for (int i = 1; i < argc; i++) {
        int64_t available = 0, total = 0;
        if (os.GetDiskSpace(argv[i], available, total))
            std::printf("space %s=%lld/%lld\n", argv[i], (long long)available, (long long)total);
        else
            std::printf("space %s=none\n", argv[i]);
    }
    return 0;
}
