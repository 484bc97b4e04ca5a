/*
 * Runs a PortScanner in a thread of its own: start() and stop() reach it as events of that thread,
 * and its signals come back queued.
 */
#include "portwatcher.h"

#include "portlist.h"

PortWatcher::PortWatcher(QObject *parent) : QObject(parent), scanner(new PortScanner)
{
    // Queued signals copy their arguments, which needs the type registered.
    qRegisterMetaType<PortIdentity>();
    scanner->moveToThread(&thread);
    connect(&thread, &QThread::finished, scanner, &QObject::deleteLater);
    connect(scanner, &PortScanner::appeared, this, &PortWatcher::appeared);
    connect(scanner, &PortScanner::disappeared, this, &PortWatcher::disappeared);
    connect(scanner, &PortScanner::unusable, this, &PortWatcher::unusable);
    thread.start();
}

PortWatcher::~PortWatcher()
{
    stop();
    // The loop may end before the queued stop() runs; the scanner's destructor stops it too.
    thread.quit();
    thread.wait();
}

QString PortWatcher::patternProblem(const QString &pattern)
{
    return PortList::problem(pattern);
}

void PortWatcher::start(const QString &pattern)
{
    QMetaObject::invokeMethod(scanner, [s = scanner, pattern] { s->start(pattern); });
}

void PortWatcher::stop()
{
    QMetaObject::invokeMethod(scanner, &PortScanner::stop);
}
