#pragma once
// What the disk list's tests share: a machine whose user program runs on the test's main thread (the
// translation engine reads the user's locale from it), disk facts answered from a table, and the window's
// image list as plain drawn pictures.
#include "DiskFacts.h"

#include "core/BootVolume.h"
#include "core/Lang.h"
#include "core/UserVolume.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr int64_t kMiB = 1024 * 1024;

class FakeDiskFacts final : public IDiskFacts {
public:
    std::map<std::string, int64_t> FileSizes;
    std::map<char, std::string> FileSystems;                  // by letter, for mounted disks
    std::map<std::string, std::pair<int64_t, int64_t>> Space; // root -> free, total
    TDateTime Clock = 46000.5;
    TLocaleSeparators Seps{".", ","};

    int64_t FileSize(const std::string& path) override {
        auto it = FileSizes.find(path);
        return it == FileSizes.end() ? 0 : it->second;
    }
    std::string FileSystemName(const TUserVolume& disk) override {
        auto it = FileSystems.find(disk.Letter);
        return disk.Mounted && it != FileSystems.end() ? it->second : std::string();
    }
    bool DiskSpace(const std::string& root, int64_t& freeBytes, int64_t& totalBytes) override {
        auto it = Space.find(root);
        if (it == Space.end()) return false;
        freeBytes = it->second.first;
        totalBytes = it->second.second;
        return true;
    }
    TDateTime Now() override { return Clock; }
    TLocaleSeparators Separators() override {
        ++SeparatorReads;
        return Seps;
    }
    int SeparatorReads = 0;
};

// Nine pictures: a coloured square with the index's shape, enough to tell them apart in a screenshot.
inline std::vector<QIcon> TestImages() {
    const QColor colours[] = {Qt::darkGreen, Qt::red,        QColor(0, 150, 0), Qt::gray,       Qt::blue,
                              Qt::darkCyan,  Qt::darkYellow, Qt::black,         Qt::darkMagenta};
    std::vector<QIcon> images;
    for (const QColor& colour : colours) {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(colour);
        painter.setPen(colour.darker());
        painter.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 2, 2);
        painter.end();
        images.emplace_back(pixmap);
    }
    return images;
}

// The machine and the user's program, with the main thread as one of its threads, for the whole program.
class MachineOnMainThread : public ::testing::Environment {
public:
    void SetUp() override {
        m_Machine = std::make_unique<sim::Machine>();
        m_Process = std::make_unique<sim::UserProcess>("memgui.exe", sim::UserIdentity{"alice", false, 1, {}});
        m_Thread = std::make_unique<sim::HostedUserThread>(*m_Process, [](const sim::UserApc&) {});
    }
    void TearDown() override {
        m_Thread.reset();
        m_Process.reset();
        m_Machine->Shutdown();
        m_Machine.reset();
    }

private:
    std::unique_ptr<sim::Machine> m_Machine;
    std::unique_ptr<sim::UserProcess> m_Process;
    std::unique_ptr<sim::HostedUserThread> m_Thread;
};

// Switches the translation engine to a language for one scope.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const char16_t* name) : m_Previous(lang::Lang().CurrentName()) {
        lang::Lang().SetLanguage(name);
    }
    ~ScopedLanguage() { lang::Lang().SetLanguage(m_Previous); }

private:
    std::u16string m_Previous;
};

// A logon disk with its letter and size in MB.
inline std::unique_ptr<TLogonVolume> LogonDisk(char letter, int64_t megabytes, bool mounted) {
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter(letter);
    disk->Size = megabytes * kMiB;
    disk->Mounted = mounted;
    disk->FileSystem = fsFAT32;
    return disk;
}

inline std::unique_ptr<TBootVolume> BootDisk(char letter, int64_t megabytes, bool mounted) {
    auto disk = std::make_unique<TBootVolume>();
    disk->SetLetter(letter);
    disk->Size = megabytes * kMiB;
    disk->Mounted = mounted;
    disk->FileSystem = fsNTFS;
    return disk;
}
