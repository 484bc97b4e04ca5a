// Which 4-byte groups of an image a device has been sent during one
// transfer. A device that asks front to back moves a mark over the part
// served whole; one that skips ahead gets a bit for every group, so that
// groups it jumped over are still counted as never sent.
#ifndef SERVEDGROUPS_H
#define SERVEDGROUPS_H

#include <cstdint>
#include <vector>

class ServedGroups
{
public:
    // A new transfer of an image of groups groups, none sent yet.
    void reset(std::int64_t groups);
    // The group at index has been sent; an index outside the image is ignored.
    void mark(std::int64_t index);
    bool complete() const { return served == total; }
    std::int64_t missing() const { return total - served; } // groups never sent

private:
    std::int64_t total = 0;
    std::int64_t served = 0;     // groups sent at least once
    std::int64_t contiguous = 0; // every group below this has been sent
    std::vector<bool> ahead;     // groups sent past the mark; empty until a device skips ahead
};

#endif // SERVEDGROUPS_H
