// A pipe of the system's own, both ends in this process: the C library's
// descriptor of its writing end, as a program's stdout is, and what has come
// at its reading end, taken without waiting. Each system's side is its own
// file (pipepair_posix.cpp, pipepair_windows.cpp).
#ifndef PIPEPAIR_H
#define PIPEPAIR_H

#include <QByteArray>

class PipePair
{
public:
    PipePair();
    ~PipePair();
    PipePair(const PipePair &) = delete;
    PipePair &operator=(const PipePair &) = delete;

    bool isOpen() const { return ends[kReader] >= 0 && ends[kWriter] >= 0; }
    int writer() const { return ends[kWriter]; }
    // What has come at the reading end, without waiting for more.
    QByteArray readAvailable();
    // The reader goes away: a write fails as a broken pipe.
    void closeReader();
    // The process's stderr is the writing end until this is destroyed.
    void takeStderr();

private:
    static constexpr int kReader = 0;
    static constexpr int kWriter = 1;
    int ends[2] = {-1, -1};
    qintptr savedStderr = -1; // what stderr was before takeStderr()
};

#endif // PIPEPAIR_H
