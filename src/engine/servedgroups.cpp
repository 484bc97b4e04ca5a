/*
 * Counts each group once however often it is sent, allocating a bitmap only when one skips ahead.
 */
#include "servedgroups.h"

void ServedGroups::reset(std::int64_t groups)
{
    total = groups;
    served = 0;
    contiguous = 0;
    // Left empty, so the next skip sizes it for the new total.
    ahead.clear();
}

void ServedGroups::mark(std::int64_t index)
{
    if (index < contiguous || index >= total)
        return;
    // Of four groups, sending 0, 2, 1 leaves both counters at 3.
    if (index == contiguous) {
        ++served;
        ++contiguous;
        // Groups sent ahead of the mark were counted when they were sent.
        while (!ahead.empty() && contiguous < total && ahead[std::size_t(contiguous)])
            ++contiguous;
        return;
    }
    if (ahead.empty())
        ahead.assign(std::size_t(total), false);
    if (!ahead[std::size_t(index)]) {
        ahead[std::size_t(index)] = true;
        ++served;
    }
}
