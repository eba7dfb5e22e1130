// Two threads of one program calling on one file handle: a synchronous file object's calls run one at a
// time, so its position and its folder scan are never shared mid-call, and a folder scan of a handle
// without synchronous I/O is kept whole by the file system (meant for ThreadSanitizer as well).
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Opens a path of the machine as the calling user-mode thread.
NTSTATUS OpenAsUser(const std::u16string& path, ACCESS_MASK access, ULONG options, HANDLE* handle) {
    std::u16string text = path;
    UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return NtCreateFile(handle, access, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        options, nullptr, 0);
}

// Runs body(index) on two host threads at once, each a user-mode thread of the process.
template <typename Body>
void OnTwoThreads(sim::UserProcess& process, Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&process, &body, t] {
            sim::HostedUserThread thread(process, [](const sim::UserApc&) {});
            body(t);
        });
    }
    for (auto& t : threads) t.join();
}

class FileObjectLock : public ::testing::Test {
protected:
    sim::Machine machine;
    fs::path C = sim::HostDriveFolder('C');
};

// Each thread restarts the scan and reads on a few entries at a time while the other does the same: every
// call answers, and every name it gives is one of the folder's.
TEST_F(FileObjectLock, TwoThreadsListingAndRestartingOneFolderHandle) {
    fs::create_directories(C / "Listing");
    std::set<std::u16string> names{u".", u".."};
    for (int i = 0; i < 40; i++) {
        std::string name = "entry-with-a-longer-name-" + std::to_string(i);
        std::ofstream(C / "Listing" / name) << name;
        names.insert(std::u16string(name.begin(), name.end()));
    }
    struct Case {
        const char* Name;
        ULONG Options;
    };
    const Case cases[] = {
        {"synchronous", FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT},
        {"asynchronous", FILE_DIRECTORY_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::UserProcess process("lister.exe");
        HANDLE folder = nullptr;
        process.Run([&] {
            ASSERT_EQ(OpenAsUser(u"\\??\\C:\\Listing", FILE_LIST_DIRECTORY | SYNCHRONIZE, c.Options, &folder),
                      STATUS_SUCCESS);
        });
        ASSERT_NE(folder, nullptr);
        std::mutex lock;
        std::vector<std::string> faults;
        OnTwoThreads(process, [&](int) {
            for (int round = 0; round < 150; round++) {
                for (int call = 0; call < 4; call++) {
                    alignas(8) char buffer[256];
                    IO_STATUS_BLOCK iosb{};
                    NTSTATUS status =
                        NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer),
                                             FileDirectoryInformation, FALSE, nullptr, call == 0 ? TRUE : FALSE);
                    if (status == STATUS_NO_MORE_FILES) break;
                    std::lock_guard<std::mutex> guard(lock);
                    if (status != STATUS_SUCCESS) {
                        faults.push_back("status " + std::to_string((ULONG)status));
                        break;
                    }
                    for (ULONG at = 0;;) {
                        auto* entry = reinterpret_cast<PFILE_DIRECTORY_INFORMATION>(buffer + at);
                        std::u16string name(entry->FileName, entry->FileNameLength / 2);
                        if (!names.count(name))
                            faults.push_back("not in the folder: " + std::string(name.begin(), name.end()));
                        if (!entry->NextEntryOffset) break;
                        at += entry->NextEntryOffset;
                    }
                }
            }
        });
        EXPECT_EQ(faults, std::vector<std::string>{});
        process.Run([&] { EXPECT_EQ(NtClose(folder), STATUS_SUCCESS); });
    }
}

// Reads at the file's position from two threads: each record is read once, by one thread or the other.
TEST_F(FileObjectLock, ReadsAtTheFilePositionTakeEachRecordOnce) {
    constexpr int kRecords = 3000;
    {
        std::ofstream out(C / "records.txt", std::ios::binary);
        char record[9];
        for (int i = 0; i < kRecords; i++) {
            std::snprintf(record, sizeof(record), "%07d\n", i);
            out.write(record, 8);
        }
    }
    sim::UserProcess process("reader.exe");
    HANDLE file = nullptr;
    process.Run([&] {
        ASSERT_EQ(OpenAsUser(u"\\??\\C:\\records.txt", FILE_READ_DATA | SYNCHRONIZE,
                             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &file),
                  STATUS_SUCCESS);
    });
    ASSERT_NE(file, nullptr);
    std::vector<std::string> read[2];
    OnTwoThreads(process, [&](int t) {
        for (;;) {
            char record[8];
            IO_STATUS_BLOCK iosb{};
            NTSTATUS status =
                NtReadFile(file, nullptr, nullptr, nullptr, &iosb, record, sizeof(record), nullptr, nullptr);
            if (status != STATUS_SUCCESS) break;
            read[t].emplace_back(record, iosb.Information);
        }
    });
    std::multiset<std::string> all(read[0].begin(), read[0].end());
    all.insert(read[1].begin(), read[1].end());
    EXPECT_EQ(all.size(), (size_t)kRecords);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), (size_t)kRecords); // none twice
    process.Run([&] { EXPECT_EQ(NtClose(file), STATUS_SUCCESS); });
}

} // namespace
