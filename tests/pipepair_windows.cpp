#include "pipepair.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// A small buffer, as a console program's pipe to a script often has.
constexpr unsigned kPipeBytes = 4096;

} // namespace

PipePair::PipePair()
{
    if (::_pipe(ends, kPipeBytes, _O_BINARY) != 0)
        ends[kReader] = ends[kWriter] = -1;
}

PipePair::~PipePair()
{
    if (savedStderr >= 0)
        ::SetStdHandle(STD_ERROR_HANDLE, HANDLE(savedStderr));
    closeReader();
    if (ends[kWriter] >= 0)
        ::_close(ends[kWriter]);
}

// An anonymous pipe's reading end would wait for bytes: it is only read for
// what it says it holds.
QByteArray PipePair::readAvailable()
{
    QByteArray got;
    const HANDLE reader = HANDLE(::_get_osfhandle(ends[kReader]));
    DWORD held = 0;
    while (::PeekNamedPipe(reader, nullptr, 0, nullptr, &held, nullptr) && held > 0) {
        QByteArray chunk(int(held), Qt::Uninitialized);
        const int n = ::_read(ends[kReader], chunk.data(), unsigned(held));
        if (n <= 0)
            break;
        got.append(chunk.constData(), n);
    }
    return got;
}

void PipePair::closeReader()
{
    if (ends[kReader] >= 0)
        ::_close(ends[kReader]);
    ends[kReader] = -1;
}

// What the console functions ask for: the process's standard handle.
void PipePair::takeStderr()
{
    savedStderr = qintptr(::GetStdHandle(STD_ERROR_HANDLE));
    ::SetStdHandle(STD_ERROR_HANDLE, HANDLE(::_get_osfhandle(ends[kWriter])));
}
