/*
 * Copies values between a TUserVolume and the add disk dialog in both directions, and builds a new
 * disk of the chosen kind. Folders cross as one UTF-8 string per line. The advanced properties go
 * through the dialog's public fields.
 */
#include "AddDiskValues.h"

#include "core/BootVolume.h"

#include <QComboBox>

namespace {

QStringList ToLines(const std::vector<std::string>& folders) {
    QStringList lines;
    for (const std::string& folder : folders) lines.append(QString::fromStdString(folder));
    return lines;
}

std::vector<std::string> FromLines(const QStringList& lines) {
    std::vector<std::string> folders;
    for (const QString& line : lines) folders.push_back(line.toStdString());
    return folders;
}

} // namespace

// Null or unmounted gives 0, so only a mounted disk's memory counts as free.
int64_t ExistingSizeOf(const TUserVolume* disk) { return disk && disk->Mounted ? disk->Size : 0; }

void FillAddDiskDialog(TfmAddDisk& dialog, const TUserVolume* disk) {
    if (!disk) {
        dialog.SetAutoCreationEnabled(true);
        const QString first = dialog.cmbDriveLetter->count() > 0 ? dialog.cmbDriveLetter->itemText(0) : QString();
        // An empty letter list gives 0, which SetDriveLetter ignores.
        dialog.SetDriveLetter(first.isEmpty() ? 0 : first.at(0).toLatin1());
        dialog.FAutoFlushInterval = 60;
        return;
    }
    dialog.SetAutoCreation(disk->GetKind() == vkBoot ? 0 : 1);
    // An existing disk's kind stays fixed: the kind decides the disk's class, which
    // ApplyAddDiskDialog does not change.
    dialog.SetAutoCreationEnabled(false);
    dialog.SetDiskSize(disk->Size);
    dialog.SetImageFile(disk->ImageFile);
    dialog.SetSaveToImage(disk->SaveToImage);
    dialog.SetFileSystem(disk->FileSystem);
    dialog.SetCreateFolders(ToLines(disk->Folders));
    dialog.FAutoFlush = disk->AutoFlush;
    dialog.FAutoFlushInterval = disk->FlushMinutes;
    // A mounted disk's own letter stays on offer beside the one it takes when it is unmounted.
    dialog.SetDriveLetter(disk->Letter);
    // Called second, so the configured letter ends up selected while the mounted one stays listed.
    dialog.SetDriveLetter(disk->ConfiguredLetter());
    dialog.SetRemovable(disk->Removable);
    dialog.SetHardDiskEmulation(disk->HddEmulation);
    dialog.FNumaNode = disk->NumaNode;
    dialog.FNumaNodeOnly = disk->NumaNodeOnly;
    dialog.FClusterSize = disk->ClusterSize;
    dialog.FVolumeLabel = disk->VolumeLabel;
    dialog.FCompressed = disk->Compressed;
    // Only a logon disk reads its wipe setting; for other kinds the checkbox keeps what the dialog
    // holds.
    if (disk->GetKind() == vkLogon) dialog.SetWipeMemory(disk->GetWipeOnUnmount());
}

void ApplyAddDiskDialog(TfmAddDisk& dialog, TUserVolume& disk) {
    disk.Size = dialog.GetDiskSize();
    disk.ImageFile = dialog.GetImageFile();
    disk.SaveToImage = dialog.GetSaveToImage();
    disk.FileSystem = dialog.GetFileSystem();
    disk.Folders = FromLines(dialog.GetCreateFolders());
    disk.AutoFlush = dialog.FAutoFlush;
    disk.FlushMinutes = dialog.FAutoFlushInterval;
    disk.SetLetter(dialog.GetDriveLetter());
    disk.ClusterSize = dialog.FClusterSize;
    disk.VolumeLabel = dialog.FVolumeLabel;
    // The check uses the file system just written, so choosing another file system drops
    // compression even when the flag stays set.
    disk.Compressed = dialog.FCompressed && disk.FileSystem == fsNTFS;
    disk.Removable = dialog.GetRemovable();
    disk.HddEmulation = dialog.GetHardDiskEmulation();
    disk.NumaNode = dialog.FNumaNode;
    disk.NumaNodeOnly = dialog.FNumaNodeOnly;
    // The wipe option reaches only a TLogonVolume; a startup disk ignores the checkbox.
    if (auto* logon = dynamic_cast<TLogonVolume*>(&disk)) logon->WipeOnUnmount = dialog.GetWipeMemory();
}

std::unique_ptr<TUserVolume> NewDiskFromAddDiskDialog(TfmAddDisk& dialog) {
    std::unique_ptr<TUserVolume> disk;
    // The dialog's choice picks the class, and the values go in through the same
    // ApplyAddDiskDialog as an edit.
    if (dialog.GetAutoCreateAtLogon())
        disk = std::make_unique<TLogonVolume>();
    else
        disk = std::make_unique<TBootVolume>();
    ApplyAddDiskDialog(dialog, *disk);
    return disk;
}
