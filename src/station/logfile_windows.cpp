#include "logfile.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

namespace {

// The log's own words for a reparse point whose target the system does not
// spell (neither a symbolic link nor a junction).
const QString kReparsePoint = QStringLiteral("a reparse point");

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const QString &name)
{
    return QDir::toNativeSeparators(name).toStdWString();
}

// A handle that closes itself.
struct Closing
{
    HANDLE handle;
    ~Closing()
    {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};

LogFile::Look lookOf(HANDLE file)
{
    LogFile::Look look;
    // The owner is not looked at on Windows: the log's folder is the user's
    // own (the application data folder) unless the operator chose another,
    // and who may write a file there is its access list's business, which
    // the open already asked. othersFile stays false.
    switch (::GetFileType(file)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_CHAR:
        look.kind = LogFile::Kind::device;
        return look;
    case FILE_TYPE_PIPE:
        look.kind = LogFile::Kind::fifo;
        return look;
    default:
        look.kind = LogFile::Kind::other;
        return look;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(file, &info)) {
        look.seen = false;
        return look;
    }
    look.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? LogFile::Kind::folder
                                                                   : LogFile::Kind::regular;
    look.volume = info.dwVolumeSerialNumber;
    look.file = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    look.size = qint64((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return look;
}

} // namespace

ssize_t LogFile::systemWrite(Handle file, const void *bytes, size_t count)
{
    DWORD written = 0;
    if (!::WriteFile(file, bytes, DWORD(count), &written, nullptr))
        return -1;
    return ssize_t(written);
}

int LogFile::lastError()
{
    return int(::GetLastError());
}

QString LogFile::errorText(int error)
{
    return qt_error_string(error);
}

int LogFile::noSpaceError()
{
    return ERROR_DISK_FULL;
}

LogFile::Look LogFile::look(const QString &name)
{
    // No access asked: the file's attributes only, which acts on no device.
    // Backup semantics open a folder too, to be told it is one.
    const Closing file{::CreateFileW(wide(name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.handle != INVALID_HANDLE_VALUE)
        return lookOf(file.handle);
    Look missing;
    const DWORD error = ::GetLastError();
    missing.seen = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return missing;
}

QString LogFile::linkAt(const QString &name)
{
    const DWORD attributes = ::GetFileAttributesW(wide(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return QString();
    const QFileInfo info(name);
    if (const QString target = info.symLinkTarget(); !target.isEmpty())
        return target;
    if (const QString target = info.junctionTarget(); !target.isEmpty())
        return target;
    return kReparsePoint;
}

bool LogFile::lastByte(const QString &name, qint64 size, char *byte)
{
    const Closing reader{::CreateFileW(wide(name).c_str(), GENERIC_READ, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (reader.handle == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED at = {};
    at.Offset = DWORD(quint64(size - 1) & 0xffffffffU);
    at.OffsetHigh = DWORD(quint64(size - 1) >> 32);
    DWORD read = 0;
    return ::ReadFile(reader.handle, byte, 1, &read, &at) && read == 1;
}

LogFile::Opened LogFile::open(const QString &name, bool followLink)
{
    close();
    // Appending only (no FILE_WRITE_DATA): every write lands at the end,
    // after any other writer's. Shared for deleting, so that the log can be
    // renamed away (rotated) while it is open, as on Linux. Unless
    // followLink, a reparse point at name is opened itself and refused.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE opened =
        ::CreateFileW(wide(name).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      kShareAll, nullptr, OPEN_ALWAYS, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return Opened::failed;
    handle = opened;
    if (followLink)
        return Opened::opened;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
        const DWORD error = ::GetLastError();
        close();
        ::SetLastError(error);
        return Opened::failed;
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        close();
        return Opened::link;
    }
    return Opened::opened;
}

void LogFile::close()
{
    if (handle != kClosed)
        ::CloseHandle(handle);
    handle = kClosed;
}

bool LogFile::isOpen() const
{
    return handle != kClosed;
}

LogFile::Look LogFile::look() const
{
    return lookOf(handle);
}

// Called directly, where Linux calls it in a child process: that child
// keeps a process held by a frozen disk from staying a zombie, and Windows
// has no zombies; a thread held in a write only holds the record writer's
// thread (RecordWriter), as on Linux.
ssize_t LogFile::write(WriteCall writeCall, const char *bytes, size_t count)
{
    return writeCall(handle, bytes, count);
}

bool LogFile::flush()
{
    return ::FlushFileBuffers(handle);
}

qint64 LogFile::writtenTo() const
{
    // Appending, the last write ended at the end of the file: the log is
    // its file's one writer (a second one appending in between would be
    // the end instead, which the Linux side, asking its own offset, tells
    // apart).
    LARGE_INTEGER size = {};
    return ::GetFileSizeEx(handle, &size) ? qint64(size.QuadPart) : -1;
}

bool LogFile::cut(qint64 size)
{
    // The log's handle may only append: the file is cut through a handle of
    // the same file that may write.
    const Closing writer{::ReOpenFile(handle, GENERIC_WRITE, kShareAll, 0)};
    if (writer.handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(writer.handle, FileEndOfFileInfo, &end, sizeof end);
}
