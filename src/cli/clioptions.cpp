/*
 * Turns a command line into a CliOptions value that says what to do: show help or the version,
 * list ports, update, or report a usage error. Nothing is printed and no exit is taken here; the
 * caller acts on the returned action. Help, version and port listing return early, before the
 * checks an update needs. For an update the checks run one after another and the first failure
 * wins, each going through one helper that builds a result holding just the message. Later checks
 * use what earlier ones stored, such as the file name and the trusted keys, so their order
 * matters.
 */
#include "clioptions.h"

#include "imagecheck.h"
#include "portwatcher.h"
#include "station.h"
#include "webface.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cmath>
#include <limits>

namespace {

// A double, so dividing an integer count of milliseconds by it keeps the fraction: 1500 /
// kMsPerSecond is 1.5, not 1.
constexpr double kMsPerSecond = 1000.0;
// The longest time an int of milliseconds can hold, 2147483.647 s with a 32-bit int. The error
// messages cut it to whole seconds and show 2147483.
constexpr double kSecondsMax = std::numeric_limits<int>::max() / kMsPerSecond;

// Shown by --help and the one place here where the exit statuses are spelled out for users, so a
// status that changes elsewhere in the program has to be changed in this text too.
const QString kDescription =
    QStringLiteral("Loads the firmware FILE into the devices on serial ports, without a display.\n"
                   "\n"
                   "Each port is probed until its device answers, then updated; several ports\n"
                   "are updated at the same time. Summaries (one line, or with --json one JSON\n"
                   "object, per port) go to stdout; progress and diagnostics go to stderr.\n"
                   "\n"
                   "Exit status: 0 every device updated; 1 at least one failed (or Ctrl-C);\n"
                   "2 usage error (or the --log file cannot be written, or the --http port is\n"
                   "taken); 3 the FILE cannot be used, is not the image --expect-sha256\n"
                   "pins, or is not signed by a --trusted-key (nothing was sent).");

CliOptions usageError(const QString &message)
{
    // Starts from a fresh object instead of the half-filled one in parse(), so values stored
    // before the failing check do not reach the caller.
    CliOptions options;
    options.action = CliOptions::Action::usageError;
    options.error = message;
    return options;
}

// Seconds as given, in whole milliseconds; false when text is not a number
// of seconds the timers can hold.
bool milliseconds(const QString &text, int *ms)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // signbit: "-0" is as negative as the user meant it.
    if (!ok || !std::isfinite(seconds) || std::signbit(seconds) || seconds > kSecondsMax)
        return false;
    // Rounded up: a tiny time-out must not become "never".
    *ms = int(std::ceil(seconds * kMsPerSecond));
    // Reached with *ms written; on every false return it is left as it was. For example "2.5"
    // gives 2500, "0.0004" gives ceil(0.4) = 1, and "0" stays 0, which --find-timeout takes as no
    // limit.
    return true;
}

} // namespace

// The arguments must begin with the program name, as QCoreApplication::arguments() gives them,
// because QCommandLineParser skips the first entry. Without it the first real option would be
// lost.
CliOptions CliOptions::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("A serial port to update (%1); repeat it to update "
                       "several devices at once.")
            .arg(QLatin1String(kPortWords.nameOrPath)),
        QStringLiteral("name"));
    const QCommandLineOption watchOption(
        {QStringLiteral("w"), QStringLiteral("watch")},
        QStringLiteral("Station mode: watch for serial ports whose %1 matches the glob "
                       "pattern (e.g. '%2') and update each device "
                       "that appears, until Ctrl-C.")
            .arg(QLatin1String(kPortWords.watched), QLatin1String(kPortWords.watchExample)),
        QStringLiteral("pattern"));
    const QCommandLineOption listOption(
        {QStringLiteral("l"), QStringLiteral("list-ports")},
        QStringLiteral("List the serial ports: name, description, manufacturer, USB VID:PID, "
                       "%1; --json lists them as JSON "
                       "objects.")
            .arg(QLatin1String(kPortWords.listed)));
    // The default in the help text and the one the parser hands back come from the same constant,
    // so they cannot drift apart.
    const QCommandLineOption findOption(
        QStringLiteral("find-timeout"),
        QStringLiteral("Give up on a port whose device has not answered the probe within sec "
                       "seconds (default %1; 0 = never).")
            .arg(Station::kDefaultFindTimeoutS),
        QStringLiteral("sec"), QString::number(Station::kDefaultFindTimeoutS));
    // The lower limit is kept in milliseconds and shown in seconds. It is enforced further down,
    // after the text has been converted, and a value equal to the limit is accepted.
    const QCommandLineOption settleOption(
        QStringLiteral("settle"),
        QStringLiteral("Station mode: a board counts as removed once its port has been silent "
                       "for sec seconds (default 2, at least %1); one that answers again sooner "
                       "is taken for the same board restarting: left alone and recorded as "
                       "left-alone.")
            .arg(Station::kMinSettleMs / kMsPerSecond),
        QStringLiteral("sec"), QString::number(kDefaultSettleS));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("One JSON object per line on stdout for each device when it finishes, "
                       "instead of the human summary; or for each port listed."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Only the final lines."));
    const QCommandLineOption logOption(
        QStringLiteral("log"),
        QStringLiteral("Append one JSON object per line for every device that finished to "
                       "file, each on the disk before the device's result is shown."),
        QStringLiteral("file"));
    const QCommandLineOption expectOption(
        QStringLiteral("expect-sha256"),
        QStringLiteral("Refuse (status 3, nothing sent) unless the FILE's SHA-256 is hex "
                       "(as sha256sum prints it; its whole line will do), or the SHA-256 of "
                       "the image padded to whole packets is."),
        QStringLiteral("hex"));
    const QCommandLineOption keyOption(
        QStringLiteral("trusted-key"),
        QStringLiteral("Refuse (status 3, nothing sent) unless the FILE's minisign signature "
                       "verifies with this public key (a minisign.pub file, or the key in "
                       "base64); repeat it to trust several keys."),
        QStringLiteral("key"));
    const QCommandLineOption signatureOption(
        QStringLiteral("signature"),
        QStringLiteral("The FILE's minisign signature (default: FILE.minisig); with "
                       "--trusted-key only."),
        QStringLiteral("file"));
    const QCommandLineOption httpOption(
        QStringLiteral("http"),
        QStringLiteral("Serve the station read-only over HTTP: a page with a tile per device, "
                       "/api/status, /api/results, /results.csv and /metrics for Prometheus. "
                       "PORT alone listens on 127.0.0.1 only; ADDRESS:PORT (e.g. 0.0.0.0:8080) "
                       "on that address."),
        QStringLiteral("[address:]port"));
    const QCommandLineOption httpHostOption = HttpAddress::namesOption();
    const QCommandLineOption nameOption(QStringLiteral("name"), WebFace::kNameHelp,
                                        QStringLiteral("name"));
    // An option missing from this list is unknown to the parser and makes parse() fail when a user
    // gives it. Help and version are absent because their add calls above have already registered
    // them.
    parser.addOptions({portOption, watchOption, listOption, findOption, settleOption, jsonOption,
                       quietOption, logOption, expectOption, keyOption, signatureOption, httpOption,
                       httpHostOption, nameOption});
    // This just documents FILE in the help text. The parser does not enforce how many positional
    // arguments there are, so the count is checked by hand below.
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The firmware image."));

    // parse() rather than process(): process() would print and end the program by itself on an
    // error, --help or --version. An unknown option is reported even when --help is also given,
    // since this test comes first.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());

    CliOptions options;
    // From here the order sets the precedence: help beats version, and version beats listing
    // ports. None of the three needs a port or a FILE.
    if (parser.isSet(helpOption)) {
        options.action = Action::help;
        // The text is rendered now because the parser is local and gone once this function
        // returns.
        options.helpText = parser.helpText();
        return options;
    }
    if (parser.isSet(versionOption)) {
        options.action = Action::version;
        return options;
    }
    if (parser.isSet(listOption)) {
        options.action = Action::listPorts;
        // Listing obeys --json and ignores the other update options, so their values are not
        // validated in this mode.
        options.json = parser.isSet(jsonOption);
        return options;
    }

    options.ports = parser.values(portOption);
    // value() gives the last occurrence when an option is repeated, so a second --watch would
    // silently replace the first; the size check below turns that into an error.
    options.watchPattern = parser.value(watchOption);
    // Tests whether the option was given, not whether the pattern has text, so an empty pattern
    // still counts as watching and goes on to patternProblem().
    const bool watching = parser.isSet(watchOption);
    if (watching && !options.ports.isEmpty())
        return usageError(QStringLiteral("--watch and --port do not go together"));
    if (!watching && options.ports.isEmpty())
        return usageError(QStringLiteral("no port to update: give --port NAME or --watch PATTERN"));
    if (parser.values(watchOption).size() > 1)
        return usageError(QStringLiteral("--watch takes one pattern"));
    if (watching) {
        const QString problem = PortWatcher::patternProblem(options.watchPattern);
        if (!problem.isEmpty())
            return usageError(problem);
    }
    // Runs before the comparison of ports with each other, so that one sees no empty names.
    // as_const keeps the range loop from detaching the shared list.
    for (const QString &port : std::as_const(options.ports)) {
        if (port.isEmpty())
            return usageError(QStringLiteral("--port wants a port name, e.g. %1")
                                  .arg(QLatin1String(kPortWords.name)));
    }
    // One device, one run: the station's rule, said before anything starts.
    if (const QString same = Station::samePortProblem(options.ports); !same.isEmpty())
        return usageError(same);

    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return usageError(QStringLiteral("no firmware FILE given"));
    if (files.size() > 1)
        return usageError(
            QStringLiteral("one firmware FILE only; '%1' is one too many").arg(files.at(1)));
    // Must be set before the signature path is worked out, since the default path is derived from
    // it.
    options.fileName = files.constFirst();

    // Without the option, value() returns the default set above, so the default passes through the
    // same conversion as a user's text.
    if (!milliseconds(parser.value(findOption), &options.findTimeoutMs))
        return usageError(QStringLiteral("--find-timeout wants seconds from 0 to %1, not '%2'")
                              .arg(int(kSecondsMax))
                              .arg(parser.value(findOption)));
    // Shorter than a few probes, a restarting board looks like a new one and
    // is updated again and again.
    if (!milliseconds(parser.value(settleOption), &options.settleMs) ||
        options.settleMs < Station::kMinSettleMs)
        return usageError(QStringLiteral("--settle wants seconds from %1 to %2, not '%3'")
                              .arg(Station::kMinSettleMs / kMsPerSecond)
                              .arg(int(kSecondsMax))
                              .arg(parser.value(settleOption)));
    // An empty result means the text held no usable digest. The isSet() test separates that error
    // from the option simply not being given.
    options.expectedSha256 = ImageCheck::pinnedSha256(parser.value(expectOption));
    if (parser.isSet(expectOption) && options.expectedSha256.isEmpty())
        return usageError(
            QStringLiteral(
                "--expect-sha256 wants %1 hex digits, as sha256sum prints them, not '%2'")
                .arg(ImageCheck::kSha256HexDigits)
                .arg(parser.value(expectOption)));
    // Stops at the first key that cannot be read, so an update never starts with part of the
    // requested keys. The loop has to finish before --signature is checked against the list.
    for (const QString &text : parser.values(keyOption)) {
        ImageSignature::Key key;
        QString why;
        if (!ImageSignature::readKey(text, &key, &why))
            return usageError(QStringLiteral("--trusted-key: %1").arg(why));
        options.trustedKeys << key;
    }
    if (parser.isSet(signatureOption) && options.trustedKeys.isEmpty())
        return usageError(
            QStringLiteral("--signature wants --trusted-key: a signature is checked with a key"));
    if (parser.values(signatureOption).size() > 1)
        return usageError(QStringLiteral("--signature takes one file"));
    // Filled in even when no key was given, so a non-empty signatureFile does not mean that a
    // signature is wanted; trustedKeys tells that.
    options.signatureFile = parser.isSet(signatureOption)
                                ? parser.value(signatureOption)
                                : ImageSignature::defaultPath(options.fileName);
    if (options.signatureFile.isEmpty())
        return usageError(QStringLiteral("--signature wants a file name"));
    // Since an explicit empty name is refused, an empty logFile in the result means that --log was
    // not given.
    options.logFile = parser.value(logOption);
    if (parser.isSet(logOption) && options.logFile.isEmpty())
        return usageError(QStringLiteral("--log wants a file name"));
    // The address is parsed only when --http is present. options.error serves as scratch space for
    // the message, which usageError() then copies into its own object.
    options.http = parser.isSet(httpOption);
    if (options.http &&
        !HttpAddress::parse(parser.value(httpOption), &options.httpAddress, &options.error))
        return usageError(options.error);
    // Called with or without --http: the flag is passed along with the names, so the callee knows
    // whether there is a server for them to belong to.
    if (!options.httpAddress.addNames(parser.values(httpHostOption), options.http, &options.error))
        return usageError(options.error);
    options.stationName = parser.value(nameOption);
    // Computed for an absent name too, but it counts as an error only when --name was given.
    const QString nameProblem = WebFace::nameProblem(options.stationName);
    if (parser.isSet(nameOption) && !nameProblem.isEmpty())
        return usageError(nameProblem);
    options.json = parser.isSet(jsonOption);
    options.quiet = parser.isSet(quietOption);
    // Set last, so a caller sees the update action only after every check above has passed.
    options.action = Action::update;
    return options;
}
