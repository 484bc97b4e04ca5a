// The command line's options, read and checked before anything is opened.
#ifndef CLIOPTIONS_H
#define CLIOPTIONS_H

#include "httpaddress.h"
#include "imagesignature.h"
#include "station.h"

#include <QString>
#include <QStringList>

struct CliOptions
{
    enum class Action
    {
        update,    // --port or --watch with a FILE
        listPorts, // --list-ports
        help,      // --help: helpText
        version,   // --version
        usageError // error says what is wrong
    };

    static constexpr int kDefaultSettleS = 2;

    Action action = Action::usageError;
    QStringList ports;    // as given, in order
    QString watchPattern; // empty: not station mode
    QString fileName;
    QString logFile;                        // --log: empty, no results log
    QString expectedSha256;                 // --expect-sha256: empty, any image
    QList<ImageSignature::Key> trustedKeys; // --trusted-key: empty, no signature asked
    QString signatureFile;                  // --signature: the FILE's .minisig unless given
    int findTimeoutMs = Station::kDefaultFindTimeoutS * 1000; // 0: probe for ever
    int settleMs = kDefaultSettleS * 1000; // station mode: silence that ends a board
    bool json = false;
    bool quiet = false;
    bool http = false; // --http: serve the station's page, status and metrics
    HttpAddress httpAddress;
    QString stationName; // --name: empty, the host name
    QString error;
    QString helpText;

    static CliOptions parse(const QStringList &arguments);

    // The words of the help and its hints that name this system's ports,
    // each system's in its own file (clioptions_posix.cpp,
    // clioptions_windows.cpp).
    struct PortWords
    {
        const char *name;         // a port's name, as --port takes it
        const char *nameOrPath;   // what --port takes
        const char *watched;      // what of a port a --watch pattern matches
        const char *watchExample; // a --watch pattern
        const char *listed;       // the last of what --list-ports lists of each port
    };
    static const PortWords kPortWords;
};

#endif // CLIOPTIONS_H
