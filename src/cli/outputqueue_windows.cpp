#include "outputqueue.h"

#include <algorithm>
#include <cerrno>

#include <io.h>
#include <windows.h>

namespace {

// As much as Linux writes at once without a reader's lines interleaving.
constexpr qsizetype kAtomicWrite = 4096;

// A pipe in no-wait mode takes what its buffer has room for and returns at
// once, as a non-blocking descriptor does on Linux; a console or a file
// never waits long for its bytes, so it is written as it is.
void setNoWait(HANDLE handle)
{
    if (::GetFileType(handle) != FILE_TYPE_PIPE)
        return;
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
}

} // namespace

qsizetype OutputQueue::writeSome(int fd, const QByteArray &bytes)
{
    const HANDLE handle = HANDLE(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    setNoWait(handle);
    DWORD written = 0;
    if (::WriteFile(handle, bytes.constData(), DWORD(std::min(bytes.size(), kAtomicWrite)),
                    &written, nullptr))
        return qsizetype(written);
    // The reader went away (a closed pipe says "no data" in no-wait mode):
    // as Linux's EPIPE, the queue's broken pipe.
    const DWORD error = ::GetLastError();
    errno = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? EPIPE : EIO;
    return -1;
}
