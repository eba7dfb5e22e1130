/*
 * Turns the manager's options, autostart applications and disk list into an XML document and back,
 * and ties that document to a file on the machine. BuildConfigDocument writes through TWriter with
 * a QXmlStreamWriter. ParseConfigDocument first builds a whole TElement tree with TReader, then
 * converts it into a TConfigContent; any refused value throws EConfigError before anything is
 * returned. TConfigFile::Load reads the file and only then hands the content to Apply, which
 * changes the referenced options, applications and volume list. Save builds the document and
 * replaces the file through a temporary file, and Import parses, empties, applies and saves in
 * that order. FKeptAfterReadError is set by a failed load of the own file and cleared by the next
 * successful save of it; while it is set, closing saves write nothing and the first change save
 * backs the file up.
 */
#include "ConfigFile.h"

#include "MachineFile.h"
#include "MachinePath.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <charconv>
#include <limits>

namespace {

// The file a save writes first: the target's name with its extension replaced by ".tmp" (ramdisk.tmp beside
// ramdisk.xml), so that a save cut off midway never leaves a cut ramdisk.xml.
std::string TemporaryFileOf(const std::string& path) {
    // Only a dot after the last backslash, slash or colon counts as an extension, so a dot in a
    // folder name is left alone: "C:\a.b\ramdisk" gives "C:\a.b\ramdisk.tmp", and
    // "C:\x\ramdisk.xml" gives "C:\x\ramdisk.tmp".
    const size_t name = path.find_last_of("\\/:");
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (name == std::string::npos || dot > name);
    return (hasExtension ? path.substr(0, dot) : path) + ".tmp";
}

// Sizes are stored in the file in MiB and held in memory in bytes; this factor converts between
// the two.
constexpr int64_t kMiB = 1048576;

// An element of the document as the reader keeps it: its name, all text below it joined, its element
// children in order.
struct TElement {
    QString Name;
    // Holds the text of every descendant as well as the element's own, because each closed child
    // appends its text to its parent.
    QString Text;
    std::vector<TElement> Children;

    // Linear search that returns the first match, so a later element of the same name is ignored
    // (the first "letter" wins); it returns null when there is none.
    const TElement* Child(const QString& name) const {
        for (const TElement& child : Children)
            if (child.Name == name) return &child;
        return nullptr;
    }
};

class TReader {
public:
    // Keeps only a reference, so the language must outlive the reader.
    TReader(const lang::TLanguage& language) : FLanguage(language) {}

    // Every refusal goes through here, so every EConfigError message starts with the translated
    // "Config file corrupted" followed by ": ".
    [[noreturn]] void Fail(const std::string& detail) const {
        throw EConfigError(Utf16ToUtf8(FLanguage.Translate(u"Config file corrupted")) + ": " + detail);
    }

    // The whole document; only elements, text, comments and processing instructions are taken: a document
    // type declaration (and with it every entity of its own) is refused, so no text comes from elsewhere.
    TElement Parse(const std::string& bytes) const {
        // fromRawData does not copy, so bytes must stay alive for as long as xml does, which is
        // this call.
        QXmlStreamReader xml(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
        // Stack of elements started but not yet ended; its size is the current depth.
        std::vector<TElement> open;
        TElement root;
        bool haveRoot = false;
        while (!xml.atEnd()) {
            switch (xml.readNext()) {
            // Fail never returns, so these cases do not fall through to the next label.
            case QXmlStreamReader::DTD: Fail("document type declarations are not allowed");
            case QXmlStreamReader::EntityReference: Fail("entity references are not allowed");
            case QXmlStreamReader::StartElement:
                // Checked before the push, so at most kMaxConfigDepth (16) elements may be open
                // counting the root; the 17th nested start tag is refused.
                if (static_cast<int>(open.size()) >= kMaxConfigDepth)
                    Fail("elements nest deeper than " + std::to_string(kMaxConfigDepth) + " levels");
                if (!xml.attributes().isEmpty()) Fail("attributes are not allowed");
                open.push_back(TElement{xml.name().toString(), {}, {}});
                break;
            case QXmlStreamReader::EndElement: {
                // The stream reader reports unmatched end tags itself; this guard only keeps
                // back() off an empty stack.
                if (open.empty()) break;
                TElement done = std::move(open.back());
                open.pop_back();
                // The stack has become empty, so the element that just closed is the outermost
                // one.
                if (open.empty()) {
                    root = std::move(done);
                    haveRoot = true;
                } else {
                    // Appends the child's text to the parent, so
                    // <folders><a>x</a><b>y</b></folders> gets the Text "xy", including any
                    // indentation between the children.
                    open.back().Text += done.Text;
                    open.back().Children.push_back(std::move(done));
                }
                break;
            }
            case QXmlStreamReader::Characters:
                // CDATA arrives here as plain characters, which is why <![CDATA[a<b>&c]]> reads as
                // "a<b>&c". Text outside the root is dropped.
                if (!open.empty()) open.back().Text += xml.text();
                break;
            // Comments, processing instructions and the document start and end are skipped.
            default: break;
            }
        }
        // Well-formedness errors land here with their position, including a cut-off document and
        // an undeclared entity.
        if (xml.hasError()) {
            Fail("line " + std::to_string(xml.lineNumber()) + ", column " + std::to_string(xml.columnNumber()) + ": " +
                 xml.errorString().toStdString());
        }
        // Also covers an empty or comment-only document, where no element ever closes.
        if (!haveRoot || root.Name != QLatin1String("ramdisk")) Fail("the root element is not \"ramdisk\"");
        return root;
    }

    // The text of the first child of the name, when not empty; else nothing.
    static const QString* ReadChildValue(const TElement* parent, const char* name) {
        // A missing section arrives as null, so callers can pass root.Child(...) straight in and
        // get their fallback.
        if (parent == nullptr) return nullptr;
        const TElement* child = parent->Child(QLatin1String(name));
        // Empty text counts as absent, so <letter></letter> behaves like no letter at all.
        return child != nullptr && !child->Text.isEmpty() ? &child->Text : nullptr;
    }

    std::string Text(const TElement* parent, const char* name) const {
        const QString* value = ReadChildValue(parent, name);
        // Not trimmed, unlike numbers and Booleans.
        return value != nullptr ? value->toStdString() : std::string();
    }

    // A decimal integer from Min to Max; blanks around it are allowed.
    int64_t Number(const TElement* parent, const char* name, int64_t fallback, int64_t min, int64_t max) const {
        const QString* value = ReadChildValue(parent, name);
        if (value == nullptr) return fallback;
        // Blanks are trimmed, so " 64 " reads as 64.
        const std::string text = value->trimmed().toStdString();
        int64_t number = 0;
        // from_chars does not accept a leading '+', so one is skipped here; a leading '-' is
        // parsed and left to the range check.
        const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
        // A 20-digit value such as 99999999999999999999 sets result_out_of_range and is reported
        // as not a valid integer. A trailing unit such as "64M" stops before the end and is
        // refused by the end check.
        const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
        // An empty text means the value was blanks only.
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            Fail(std::string(name) + ": '" + value->toStdString() + "' is not a valid integer value");
        // The range check comes after conversion: "-1" converts but fails a minimum of 0.
        if (number < min || number > max) Fail(std::string(name) + ": " + text + " is out of range");
        return number;
    }

    // True or False in any letter case, or a number: 0 False, any other True.
    bool Boolean(const TElement* parent, const char* name, bool fallback) const {
        const QString* value = ReadChildValue(parent, name);
        if (value == nullptr) return fallback;
        const QString text = value->trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
        bool ok = false;
        // Any integer counts, so "-1" reads as true. Words such as "yes" or "on" fail to convert
        // and are refused.
        const qlonglong number = text.toLongLong(&ok, 10);
        if (!ok) Fail(std::string(name) + ": '" + value->toStdString() + "' is not a valid boolean value");
        return number != 0;
    }

    // Every field is looked up by name, so the order of elements does not matter; missing fields
    // take the fallbacks given here.
    void ReadDiskElement(const TElement& item, TUserVolume& disk) const {
        // The number must lie from fsRAW to fsExFAT, so 5 in the tests is out of range; a missing
        // element gives fsRAW.
        disk.FileSystem = static_cast<TFileSystem>(Number(&item, "filesystem", fsRAW, fsRAW, fsExFAT));
        if (const TElement* folders = item.Child(QLatin1String("folders")))
            for (const TElement& folder : folders->Children) disk.Folders.push_back(folder.Text.toStdString());
        // Capping at INT64_MAX / kMiB (8796093022207) keeps the multiplication from overflowing;
        // 8796093022208 is refused as out of range.
        disk.Size = Number(&item, "size", 0, 0, std::numeric_limits<int64_t>::max() / kMiB) * kMiB;
        // A missing "image" element gives null, which Text turns into an empty name.
        disk.ImageFile = Text(item.Child(QLatin1String("image")), "filename");
        disk.SaveToImage = Boolean(&item, "savetoimage", false);
        disk.AutoFlush = Boolean(&item, "autoflush", false);
        // Falls back to 60 minutes only when the element is absent or empty.
        disk.FlushMinutes = static_cast<uint32_t>(Number(&item, "flushtime", 60, 0, UINT32_MAX));
        const QString* letter = ReadChildValue(&item, "letter");
        if (letter == nullptr) Fail("a disk has no letter");
        // ReadChildValue returned non-empty text, so at(0) exists. Only the first character counts
        // and is upper-cased: "t" becomes 'T'.
        const QChar first = letter->at(0).toUpper();
        if (first < QLatin1Char('A') || first > QLatin1Char('Z'))
            Fail("letter: '" + letter->toStdString() + "' is not a drive letter");
        // The character lies between A and Z, so it fits in a char.
        disk.SetLetter(static_cast<char>(first.unicode()));
        disk.HddEmulation = Boolean(&item, "hddemulation", false);
        disk.Removable = Boolean(&item, "removable", false);
        disk.VolumeLabel = Text(&item, "label");
        disk.Compressed = Boolean(&item, "compressed", false);
        disk.ClusterSize = static_cast<uint32_t>(Number(&item, "clustersize", 0, 0, UINT32_MAX));
        disk.NumaNode = static_cast<uint32_t>(Number(&item, "numanode", 0, 0, UINT32_MAX));
        disk.NumaNodeOnly = Boolean(&item, "specnuma", false);
        // Unlike the other switches, this one defaults to true.
        disk.AutoMount = Boolean(&item, "mountable", true);
    }

private:
    const lang::TLanguage& FLanguage;
};

class TWriter {
public:
    // Output goes to the caller's buffer, which must outlive the writer. Auto-formatting adds
    // indentation and line breaks, and the same state always yields the same bytes.
    explicit TWriter(QByteArray* out) : FXml(out) { FXml.setAutoFormatting(true); }

    QXmlStreamWriter& Xml() { return FXml; }
    // Opens a child element of the element open now; what follows goes into it until its end is written.
    void AddChildElement(const char* name) { FXml.writeStartElement(QLatin1String(name)); }
    // A child element with one text child holding the value's text.
    void WriteChildValue(const char* name, const std::string& text) {
        // writeTextElement escapes characters such as < and &, so labels and commands with them
        // round-trip.
        FXml.writeTextElement(QLatin1String(name), QString::fromStdString(text));
    }
    // The words "True" and "False" are ones Boolean accepts back in any case.
    void WriteChildValue(const char* name, bool value) { WriteChildValue(name, std::string(value ? "True" : "False")); }
    void WriteChildValue(const char* name, int64_t value) { WriteChildValue(name, std::to_string(value)); }

    // The element order here fixes the bytes of the file. Reading looks fields up by name, so it
    // does not depend on this order.
    void WriteDiskElement(const TUserVolume& disk) {
        AddChildElement("item");
        AddChildElement("image");
        WriteChildValue("filename", disk.ImageFile);
        FXml.writeEndElement();
        AddChildElement("folders");
        for (const std::string& folder : disk.Folders) WriteChildValue("name", folder);
        FXml.writeEndElement();
        WriteChildValue("filesystem", static_cast<int64_t>(disk.FileSystem));
        // Integer division rounds down to whole MiB: 1073741823 bytes is written as 1023 and read
        // back as 1072693248.
        WriteChildValue("size", static_cast<int64_t>(disk.Size / kMiB));
        WriteChildValue("savetoimage", disk.SaveToImage);
        WriteChildValue("autoflush", disk.AutoFlush);
        WriteChildValue("flushtime", static_cast<int64_t>(disk.FlushMinutes));
        WriteChildValue("clustersize", static_cast<int64_t>(disk.ClusterSize));
        WriteChildValue("letter", std::string(1, disk.ConfiguredLetter()));
        WriteChildValue("removable", disk.Removable);
        WriteChildValue("label", disk.VolumeLabel);
        WriteChildValue("compressed", disk.Compressed);
        WriteChildValue("hddemulation", disk.HddEmulation);
        WriteChildValue("numanode", static_cast<int64_t>(disk.NumaNode));
        WriteChildValue("specnuma", disk.NumaNodeOnly);
        // Only "At Logon" disks carry "wipe", so boot items in an export have none.
        if (disk.GetKind() == vkLogon) WriteChildValue("wipe", disk.GetWipeOnUnmount());
        // A boot disk's switch too: without it an exported disk that is not created at boot comes back on.
        WriteChildValue("mountable", disk.AutoMount);
        // Closes "item"; each start written above has its matching end.
        FXml.writeEndElement();
    }

private:
    QXmlStreamWriter FXml;
};

} // namespace

// Mask to sections: cpOptions writes config, mount and autorun; cpLogonDisks writes mount;
// cpBootDisks writes boot. Sections always appear in the order config, mount, boot, autorun.
std::string BuildConfigDocument(uint8_t Parts, const TConfigOptions& Options, const TAutoStartingApps& Apps,
                                const TUserVolumeList& Volumes) {
    QByteArray out;
    TWriter writer(&out);
    QXmlStreamWriter& xml = writer.Xml();
    xml.writeStartDocument();
    xml.writeStartElement(QLatin1String("ramdisk"));
    if (Parts & cpOptions) {
        writer.AddChildElement("config");
        writer.WriteChildValue("useraccess", Options.UserAccess);
        writer.WriteChildValue("locallinks", Options.LocalLinks);
        writer.WriteChildValue("trayicon", Options.ShowTrayIcon);
        writer.WriteChildValue("alloweject", Options.AllowEject);
        xml.writeEndElement();
    }
    // Filters the whole list by kind and keeps list order. The section element is written even
    // when no disk matches, giving an empty element.
    const auto section = [&](const char* name, TVolumeKind kind) {
        writer.AddChildElement(name);
        for (size_t i = 0; i < Volumes.Count(); ++i)
            if (Volumes.GetItem(i).GetKind() == kind) writer.WriteDiskElement(Volumes.GetItem(i));
        xml.writeEndElement();
    };
    // The own file (cpOptions) also holds the "At Logon" disks, so either bit writes "mount".
    if (Parts & (cpOptions | cpLogonDisks)) section("mount", vkLogon);
    if (Parts & cpBootDisks) section("boot", vkBoot);
    if (Parts & cpOptions) {
        writer.AddChildElement("autorun");
        for (const std::string& app : Apps.Items()) writer.WriteChildValue("filename", app);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out.toStdString();
}

// Nothing is returned until every section has converted, so a caller never sees part of a file.
TConfigContent ParseConfigDocument(const std::string& Bytes, uint8_t Parts, bool LocalLinks,
                                   const lang::TLanguage& Language) {
    TReader reader(Language);
    // Checked before parsing, so an oversized document is refused without being read as XML.
    if (static_cast<int64_t>(Bytes.size()) > kMaxConfigFileBytes)
        reader.Fail("the file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
    const TElement root = reader.Parse(Bytes);
    TConfigContent content;
    if (Parts & cpOptions) {
        const TElement* config = root.Child(QLatin1String("config"));
        // Set even when "config" is missing, so a bare <ramdisk/> puts every option back to its
        // default.
        content.HasOptions = true;
        content.Options.UserAccess = reader.Boolean(config, "useraccess", true);
        content.Options.LocalLinks = reader.Boolean(config, "locallinks", false);
        content.Options.ShowTrayIcon = reader.Boolean(config, "trayicon", true);
        content.Options.AllowEject = reader.Boolean(config, "alloweject", true);
        // The options just read override the caller's value, so disks below follow the file's
        // locallinks. Without cpOptions the caller's value stays.
        LocalLinks = content.Options.LocalLinks;
        // Set even without "autorun", so a file without it clears the application list.
        content.HasApps = true;
        if (const TElement* autorun = root.Child(QLatin1String("autorun")))
            for (const TElement& app : autorun->Children) content.Apps.push_back(app.Text.toStdString());
    }
    // Each child of the section is one disk, whatever its element name.
    const auto section = [&](const char* name, TVolumeKind kind) {
        const TElement* items = root.Child(QLatin1String(name));
        if (items == nullptr) return;
        for (const TElement& item : items->Children) {
            std::unique_ptr<TUserVolume> disk;
            if (kind == vkLogon) {
                auto logon = std::make_unique<TLogonVolume>();
                reader.ReadDiskElement(item, *logon);
                // Read after the common fields, so a bad "wipe" is reported only when everything
                // else in that item was accepted.
                logon->WipeOnUnmount = reader.Boolean(&item, "wipe", false);
                disk = std::move(logon);
            } else {
                disk = std::make_unique<TBootVolume>();
                reader.ReadDiskElement(item, *disk);
            }
            disk->SessionLocal = LocalLinks;
            // A throw on a later item unwinds content, freeing the disks already read; none of
            // them reach the caller.
            content.Disks.push_back(std::move(disk));
        }
    };
    if (Parts & (cpOptions | cpLogonDisks)) section("mount", vkLogon);
    if (Parts & cpBootDisks) section("boot", vkBoot);
    return content;
}

TConfigFile::TConfigFile(TConfigOptions& Options, TAutoStartingApps& Apps, TUserVolumeList& Volumes,
                         const lang::TLanguage& Language)
    : FOptions(Options), FApps(Apps), FVolumes(Volumes), FLanguage(Language) {}

// An empty name means FileName; otherwise the name is compared with FileName through SameText.
bool TConfigFile::IsOwnFile(const std::string& File) const { return File.empty() || SameText(File, FileName); }

// Options and applications are replaced, but disks are added to the list without removing those
// already in it.
void TConfigFile::Apply(TConfigContent Content) {
    if (Content.HasOptions) FOptions = Content.Options;
    if (Content.HasApps) FApps.SetItems(std::move(Content.Apps));
    for (auto& disk : Content.Disks) FVolumes.Add(std::move(disk));
}

void TConfigFile::Load(uint8_t Parts, const std::string& File) {
    // Binds to File or to FileName, both of which outlive the call.
    const std::string& path = File.empty() ? FileName : File;
    try {
        std::optional<std::string> bytes;
        try {
            // A file over the limit surfaces as length_error and is turned into EConfigError, so
            // the user sees the corrupted-file message.
            bytes = ReadMachineFile(path, kMaxConfigFileBytes);
        } catch (const std::length_error& error) {
            TReader(FLanguage).Fail(error.what());
        }
        // No content means there is no file; nothing changes and the flag stays as it was.
        if (!bytes) return;
        Apply(ParseConfigDocument(*bytes, Parts, FOptions.LocalLinks, FLanguage));
    } catch (...) {
        // Any failure, parse or system error, marks the own file as kept; the exception is
        // rethrown unchanged.
        if (IsOwnFile(File)) FKeptAfterReadError = true;
        throw;
    }
}

void TConfigFile::Save(uint8_t Parts, const std::string& File, TSaveCause Cause) {
    const std::string& path = File.empty() ? FileName : File;
    const bool own = IsOwnFile(File);
    // While the flag is set, a save at the end of the program writes nothing, so the refused file
    // outlives the run.
    if (own && FKeptAfterReadError) {
        if (Cause == TSaveCause::Closing) return;
        // The refused file may hold disks this program never read: kept beside the new one.
        if (MachineFileExists(path)) CopyMachineFile(path, path + ".bak");
    }
    try {
        // The all-users folder of the file may not be there yet on a new machine: the first save makes it, as
        // the product's installer would have.
        const size_t name = path.find_last_of('\\');
        // Only the own file's folder is created, and only backslash is taken as the separator; an
        // export into a missing folder fails with EOSError.
        if (own && name != std::string::npos && !MachineFolderExists(path.substr(0, name)))
            CreateMachineFolders(path.substr(0, name));
        // The document is built before ReplaceMachineFile is called, so a throw while building
        // leaves the file untouched.
        ReplaceMachineFile(path, TemporaryFileOf(path), BuildConfigDocument(Parts, FOptions, FApps, FVolumes));
    } catch (const EOSError& error) {
        // The system's text alone names no file: the box says which file could not be written.
        throw EOSError(error.ErrorCode, Utf16ToUtf8(FLanguage.Translate(u"Error writing config file:")) + " " + path +
                                            "\r\n\r\n" + error.what());
    }
    // Reached only after a successful save of the own file; exports and failed saves leave the
    // flag set.
    if (own) FKeptAfterReadError = false;
}

void TConfigFile::Import(const std::string& File, const std::function<void()>& EmptyList) {
    std::string bytes;
    try {
        // Unlike Load, a missing file is not skipped here; the tests expect EOSError for it.
        bytes = ReadExistingMachineFile(File, kMaxConfigFileBytes);
    } catch (const std::length_error& error) {
        TReader(FLanguage).Fail(error.what());
    }
    // kExportParts reads no options, so the imported disks take SessionLocal from the current
    // LocalLinks.
    TConfigContent content = ParseConfigDocument(bytes, kExportParts, FOptions.LocalLinks, FLanguage);
    // Called only after the whole file has parsed, so a refused or missing file leaves the
    // caller's list as it was.
    if (EmptyList) EmptyList();
    Apply(std::move(content));
    // Only "At Logon" disks go into the own file; imported boot disks stay in the list but are not
    // written there.
    Save(kOwnFileParts);
}
