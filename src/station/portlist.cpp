/*
 * Ties looks to the watch's lifetime: before start() or after stop(), look() returns an empty
 * listing.
 */
#include "portlist.h"

PortList::PortList(QObject *parent) : QObject(parent) {}

PortList::~PortList() = default;

void PortList::stop()
{
    system.reset();
}

PortList::Listing PortList::look()
{
    Listing listing;
    if (system)
        list(*system, listing);
    return listing;
}
