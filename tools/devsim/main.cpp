// vorby-devsim: a firmware-update device for trying vorbyupdate without
// hardware. It serves a pseudo-terminal (or a real serial port), answers as a
// device in the field would, and throws line faults at the host on request.
#include "signalwatcher.h"
#include "simulatorset.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <limits>
#include <vector>

#include <sys/resource.h>

namespace {

// Kept apart from 1, which main() returns when the options were fine but the simulator could not
// be set up.
constexpr int kExitBadOptions = 2;
// Each half of a version has 16 bits of the 32-bit number; a larger minor part would spill into
// the major one.
constexpr quint32 kVersionPartMax = 0xFFFF;
constexpr qint64 kDevicesMax = 128; // each device takes up to four descriptors
// In milliseconds the limit is 3,600,000, so the later conversion of --cycle to int cannot
// overflow.
constexpr double kCycleMaxS = 3600;
constexpr int kMsPerSecond = 1000;

// Since this never returns, callers may use a value right after their check without an else
// branch.
[[noreturn]] void badOptions(const QString &message)
{
    std::fprintf(stderr, "vorby-devsim: %s\nTry 'vorby-devsim --help'.\n", qPrintable(message));
    std::exit(kExitBadOptions);
}

// The image can be written to path when the update ends, or the program
// stops now, before it serves the line, rather than after the transfer.
// The file is not truncated here; one made only for the check goes again.
void checkWritable(const QString &path)
{
    // Asked before the open below, which creates a missing file; afterwards the answer would
    // always be yes and a file made for the check would stay behind.
    const bool existed = QFileInfo::exists(path);
    QFile file(path);
    // WriteOnly alone would empty an existing file. With Append its content stays until the image
    // is really written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fprintf(stderr, "vorby-devsim: cannot write %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        std::exit(kExitBadOptions);
    }
    file.close();
    if (!existed)
        file.remove();
}

// A whole number in [low, high], or the program stops with a clear message.
qint64 number(const QCommandLineParser &parser, const QString &name, qint64 low, qint64 high)
{
    // toLongLong() clears ok for empty text, for anything but a number and for one too big for 64
    // bits, so those cases end in the same message as a value out of range.
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    // The user's text is put in by the last arg(), so a place marker typed in it, such as %2, is
    // printed as it stands and not filled in.
    if (!ok || value < low || value > high)
        badOptions(QStringLiteral("--%1 wants a whole number from %2 to %3, not '%4'")
                       .arg(name)
                       .arg(low)
                       .arg(high)
                       .arg(parser.value(name)));
    return value;
}

// A row makes the parser accept an option and --help list it, nothing more: main() has to read it
// under the same name. The texts go through fromLatin1(), so they must stay within Latin-1.
struct OptionSpec
{
    const char *name;
    const char *valueName;
    const char *help;
};

// Every option with a value, in the order --help lists them.
const OptionSpec kValueOptions[] = {
    {"port", "name",
     "Serve a real serial port (57600 baud 8N1, no flow control) instead of a "
     "pseudo-terminal, e.g. ttyUSB1 or /dev/ttyUSB1."},
    {"device-version", "X.Y", "Version the device reports in its version reply (default 1.0)."},
    {"out", "file",
     "Write the image the device received to this file when the update ends; with --devices "
     "above 1 a directory, one image per device: device-1.bin, device-2.bin, ... in the order "
     "of the paths."},
    {"devices", "n",
     "Serve n pseudo-terminals at once, each its own device with the same options (default 1). "
     "The paths come one a line; each log and summary line then starts with its device's path. "
     "The run ends when every device's has."},
    {"links", "dir",
     "Also name each device by a link in dir, as the system names a USB adapter by its serial "
     "number: dir/usb-Vorby_Sim_<serial>-if00-port0, a serial of its own each. These are the "
     "paths printed; watch them with vorbyupdate-cli --watch 'dir/*'. The links go when the "
     "program ends."},
    {"cycle", "seconds",
     "Play a production line (with --links): each board is unplugged at a random moment within "
     "this many seconds after the host has its result, updated or failed (its link and "
     "pseudo-terminal go), and this long after a new board with a new serial and a new pseudo-terminal takes "
     "its place. Runs until Ctrl-C."},
    {"seed", "n", "Seed of every random choice the faults make (default 1)."},
    {"fail-one-in", "n",
     "Make a random board in n fail, each in a way drawn with --seed: it falls silent "
     "mid-update, cancels the update, or asks for an offset past the image's end. With "
     "--cycle a failed board is unplugged too, once the host has given it up."},
    {"drop", "n", "Lose every nth data packet; the device asks again after --loss-pause."},
    {"loss-pause", "ms", "Pause before asking again after a lost packet (default 50)."},
    {"corrupt", "n", "Flip a bit of every nth data packet on receipt; the device asks again."},
    {"noise", "n", "Put line noise before every nth frame the device sends."},
    {"noise-bytes", "k", "Bytes of noise each time (default 5)."},
    {"stray-flag", "n",
     "Put one stray 0x7E (it looks like a frame start) right before every nth frame the device "
     "sends."},
    {"split", "n", "Send every nth frame in pieces, each its own write."},
    {"split-pieces", "k", "Pieces of a split frame (default 3)."},
    {"split-gap", "ms", "Time between the pieces (default 2)."},
    {"delay", "n", "Hold back every nth answer for --delay-ms (past the host's 200 ms)."},
    {"delay-ms", "ms", "How long a delayed answer waits (default 300)."},
    {"silence-after", "n", "Fall silent after answering n host frames."},
    {"cancel-at", "offset", "Send the cancel reply instead of asking for this offset or beyond."},
    {"jump", "n", "Make every nth request jump back or ahead before going on."},
    {"jump-span", "bytes", "How far a jump goes at most (default 4096)."},
    {"jump-limit", "offset",
     "Jumps stay below this offset (the image size); without it a jump to the end "
     "ends the transfer as incomplete, and one past the end is refused by the host, "
     "so the device waits until the host gives up."},
    {"deaf-probes", "n", "Leave the first n probes unanswered."},
    {"hang-up-after-end", "ms",
     "Close the line this long after the end reply, as a device that restarts: the host sees "
     "a hang-up and the run ends."},
    {"adapter-latency", "ms",
     "Hold each frame the device sends until this long after its first byte, as the latency "
     "timer of a USB-serial adapter does; bytes sent meanwhile go with it (pseudo-terminal "
     "only)."},
};

// A real device has a processor of its own; the simulator shares the host's.
// On a loaded machine an ordinary process can wait longer for the processor
// than the host waits for an answer (200 ms), and the simulated device would
// fail updates a real one passes. Where the system allows it (as root), it
// runs ahead of ordinary programs; elsewhere it runs as it is.
constexpr int kDeviceNice = -10;

// The 0 stands for the caller itself. The result is not looked at, because a refusal leaves the
// priority as it was and the simulator can still serve.
void runAheadOfOrdinaryPrograms()
{
    ::setpriority(PRIO_PROCESS, 0, kDeviceNice);
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes before the parser and the simulators: arguments() needs the application object, and so
    // do the event loop and the notifiers that drive the devices.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorby-devsim"));
    // VORBY_VERSION must be defined as a string literal, because QStringLiteral accepts nothing
    // else.
    QCoreApplication::setApplicationVersion(QStringLiteral(VORBY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A firmware-update device for trying vorbyupdate without hardware.\n"
                       "Without --port it creates a pseudo-terminal and prints its path: pick\n"
                       "that path as the port in vorbyupdate. It serves until the host closes\n"
                       "the line or Ctrl-C, then prints one summary line (with --devices, one\n"
                       "per device once all have ended). Exit status 0 when every update ended\n"
                       "with the end reply, 1 otherwise, 2 for bad options or an --out file\n"
                       "that cannot be written."));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const OptionSpec &option : kValueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(option.name),
                                            QString::fromLatin1(option.help),
                                            QString::fromLatin1(option.valueName)));
    // The options from here on are switches. Having no value name, they take no value, and a word
    // after one counts as a positional argument, which is refused below.
    parser.addOption(QCommandLineOption(
        QStringLiteral("pace"),
        QStringLiteral("Carry the bytes at 57600 baud (about 174 us a byte each way), so a "
                       "transfer takes as long as on the real wire.")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("find-after-end"),
        QStringLiteral("Send a find reply unasked 50 ms after the update ended, as a device "
                       "that restarts does: the host runs the version query again.")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("quiet"), QStringLiteral("Log nothing but the path and the summary.")));

    // parse() is used instead of process() because process() would end the program with status 1
    // on a bad option, while callers are promised 2. The price is that --help and --version must
    // be handled by hand.
    if (!parser.parse(QCoreApplication::arguments()))
        badOptions(parser.errorText());
    // showHelp() and showVersion() end the program themselves, so nothing after them runs. An
    // unknown option next to --help is still reported as an error, as that check comes first.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        badOptions(QStringLiteral("unexpected argument '%1'")
                       .arg(parser.positionalArguments().constFirst()));

    // The limits are 64-bit like number()'s result, so the range is checked before the value is
    // narrowed to int and the casts below lose nothing.
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    constexpr qint64 kOffsetMax = std::numeric_limits<qint32>::max();
    Simulator::Settings settings;
    // A reference, not a copy: what is written to f lands in settings, which is copied for each
    // device further down. A fault set after that copy would reach no device.
    DeviceFaults &f = settings.faults;
    // Each option is read only if it was given. value() of an absent one is empty text, which
    // number() would refuse, and skipping it keeps the default already in settings.
    auto given = [&parser](const char *name) { return parser.isSet(QString::fromLatin1(name)); };
    // The seed may use all 32 unsigned bits, up to 4294967295, so its upper limit is not kIntMax.
    if (given("seed"))
        f.seed =
            quint32(number(parser, QStringLiteral("seed"), 0, std::numeric_limits<quint32>::max()));
    // The "every nth" options start at 1, which means each time. 0 is refused; a fault is turned
    // off by leaving its option out.
    if (given("drop"))
        f.dropEvery = int(number(parser, QStringLiteral("drop"), 1, kIntMax));
    if (given("loss-pause"))
        f.lossPauseMs = int(number(parser, QStringLiteral("loss-pause"), 0, kIntMax));
    if (given("corrupt"))
        f.corruptEvery = int(number(parser, QStringLiteral("corrupt"), 1, kIntMax));
    if (given("noise"))
        f.noiseEvery = int(number(parser, QStringLiteral("noise"), 1, kIntMax));
    if (given("noise-bytes"))
        f.noiseBytes = int(number(parser, QStringLiteral("noise-bytes"), 1, kIntMax));
    if (given("stray-flag"))
        f.strayFlagEvery = int(number(parser, QStringLiteral("stray-flag"), 1, kIntMax));
    if (given("split"))
        f.splitEvery = int(number(parser, QStringLiteral("split"), 1, kIntMax));
    // At least 2, since a frame sent in one piece is not split.
    if (given("split-pieces"))
        f.splitPieces = int(number(parser, QStringLiteral("split-pieces"), 2, kIntMax));
    if (given("split-gap"))
        f.splitGapMs = int(number(parser, QStringLiteral("split-gap"), 0, kIntMax));
    if (given("delay"))
        f.delayEvery = int(number(parser, QStringLiteral("delay"), 1, kIntMax));
    if (given("delay-ms"))
        f.delayMs = int(number(parser, QStringLiteral("delay-ms"), 0, kIntMax));
    if (given("silence-after"))
        f.silenceAfter = int(number(parser, QStringLiteral("silence-after"), 0, kIntMax));
    if (given("cancel-at"))
        f.cancelAt = number(parser, QStringLiteral("cancel-at"), 0, kOffsetMax);
    if (given("jump"))
        f.jumpEvery = int(number(parser, QStringLiteral("jump"), 1, kIntMax));
    // The smallest span is 4 bytes, one packet. The upper limit also fits the int it is stored in.
    if (given("jump-span"))
        f.jumpSpan = int(number(parser, QStringLiteral("jump-span"), 4, kOffsetMax));
    if (given("jump-limit"))
        f.jumpLimit = number(parser, QStringLiteral("jump-limit"), 1, kOffsetMax);
    if (given("deaf-probes"))
        f.deafProbes = int(number(parser, QStringLiteral("deaf-probes"), 0, kIntMax));
    if (given("hang-up-after-end"))
        f.hangUpAfterEndMs = int(number(parser, QStringLiteral("hang-up-after-end"), 0, kIntMax));
    f.findReplyAfterEnd = given("find-after-end");

    if (given("device-version")) {
        // Anchored at both ends, so "1.0b" or "v1.0" does not pass. Five digits at most give
        // 99999, which toUInt() can hold; the range check below then refuses anything above 65535.
        static const QRegularExpression versionForm(QStringLiteral("^(\\d{1,5})\\.(\\d{1,5})$"));
        const QRegularExpressionMatch m =
            versionForm.match(parser.value(QStringLiteral("device-version")));
        const quint32 major = m.hasMatch() ? m.captured(1).toUInt() : 0;
        const quint32 minor = m.hasMatch() ? m.captured(2).toUInt() : 0;
        if (!m.hasMatch() || major > kVersionPartMax || minor > kVersionPartMax)
            badOptions(
                QStringLiteral("--device-version wants X.Y with X and Y from 0 to 65535, not '%1'")
                    .arg(parser.value(QStringLiteral("device-version"))));
        // 2.10 becomes 2 << 16 | 10 = 0x0002000A, which goes out little-endian as 0A 00 02 00. The
        // shift binds tighter than the or, so no parentheses are needed.
        settings.version = major << 16 | minor;
    }
    runAheadOfOrdinaryPrograms();
    // Without --out this stays empty, which the code below takes to mean that no image file is
    // wanted.
    settings.outPath = parser.value(QStringLiteral("out"));
    settings.pace = given("pace");
    settings.quiet = given("quiet");
    if (given("adapter-latency"))
        settings.adapterLatencyMs =
            int(number(parser, QStringLiteral("adapter-latency"), 1, kIntMax));
    // The options that only suit a pseudo-terminal are refused along with --port before any line
    // is opened, so a real port is not touched by a run that cannot go on.
    if (settings.pace && given("port"))
        badOptions(QStringLiteral("--pace is for the pseudo-terminal; a real port keeps its own "
                                  "pace"));
    if (settings.adapterLatencyMs > 0 && given("port"))
        badOptions(QStringLiteral("--adapter-latency is for the pseudo-terminal; a real port's "
                                  "adapter has its own"));
    const int devices =
        given("devices") ? int(number(parser, QStringLiteral("devices"), 1, kDevicesMax)) : 1;
    if (devices > 1 && given("port"))
        badOptions(QStringLiteral("--devices is for pseudo-terminals; a real port is one device"));

    if (given("links") && given("port"))
        badOptions(
            QStringLiteral("--links is for pseudo-terminals; a real port has its own names"));
    if (given("cycle") && !given("links"))
        badOptions(QStringLiteral("--cycle wants --links: a new board is found by its link"));
    // -1 means no cycling. 0 cannot mean that, because --cycle 0 is accepted, so the later tests
    // ask for >= 0.
    int cycleMs = -1;
    if (given("cycle")) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("cycle")).toDouble(&ok);
        // Negated as a whole so that NaN is refused too: every comparison with it is false, and
        // seconds < 0 || seconds > kCycleMaxS would let it through.
        if (!ok || !(seconds >= 0 && seconds <= kCycleMaxS))
            badOptions(QStringLiteral("--cycle wants seconds from 0 to %1, not '%2'")
                           .arg(kCycleMaxS)
                           .arg(parser.value(QStringLiteral("cycle"))));
        // Adding 0.5 rounds to the nearest millisecond where the cast alone would cut off: 0.0026
        // s gives 2.6 + 0.5 = 3.1, so 3 and not 2.
        cycleMs = int(seconds * kMsPerSecond + 0.5);
    }
    if (given("links")) {
        settings.linkDir = parser.value(QStringLiteral("links"));
        // mkpath() also succeeds when the folder is already there, so a run can use the same
        // folder again.
        if (!QDir().mkpath(settings.linkDir))
            badOptions(QStringLiteral("cannot make the folder %1").arg(settings.linkDir));
    }

    // One device's settings each; several share the options but not the
    // --out file: that names a directory then, with one image per device.
    std::vector<Simulator::Settings> each(size_t(devices), settings);
    const QString outDir = settings.outPath;
    // A failure here needs no check of its own: the first device's file cannot be opened then, and
    // checkWritable() stops the program.
    if (devices > 1 && !outDir.isEmpty())
        QDir().mkpath(outDir);
    // Every device's file is checked in this loop, before the next one opens any line. A bad path
    // for the last device therefore stops the run before the first is served.
    for (int i = 0; i < devices; ++i) {
        // A single device needs a name as well when it cycles, because its successors come up
        // under other paths in the same log.
        each[size_t(i)].named = devices > 1 || cycleMs >= 0;
        // Numbered from 1, so i = 0 writes device-1.bin. A lone device keeps --out as the file's
        // own path.
        if (devices > 1 && !outDir.isEmpty())
            each[size_t(i)].outPath =
                QDir(outDir).filePath(QStringLiteral("device-%1.bin").arg(i + 1));
        if (!each[size_t(i)].outPath.isEmpty())
            checkWritable(each[size_t(i)].outPath);
    }

    SimulatorSet set;
    if (!set.isValid()) {
        std::fprintf(stderr, "vorby-devsim: %s\n", qPrintable(set.errorString()));
        return 1;
    }
    if (cycleMs >= 0)
        set.cycle(cycleMs, f.seed);
    // Draws from the same seed as the faults and the cycle, so one --seed sets all the random
    // choices of a run.
    if (given("fail-one-in"))
        set.failOneIn(int(number(parser, QStringLiteral("fail-one-in"), 1, kIntMax)), f.seed);
    // Filled in the order of each, so the nth path printed belongs to device-n.bin.
    std::vector<Simulator *> sims;
    for (const Simulator::Settings &one : each) {
        Simulator *sim = set.add(one);
        // With --port the earlier checks have held devices at 1, so this loop does not open the
        // same port twice.
        const bool open =
            given("port") ? sim->openPort(parser.value(QStringLiteral("port"))) : sim->openPty();
        // One device that cannot be opened ends the whole run. Returning, where exit() would skip
        // the destructors of locals, lets set and the devices opened so far be torn down.
        if (!open) {
            std::fprintf(stderr, "vorby-devsim: %s\n", qPrintable(sim->errorString()));
            return 1;
        }
        sims.push_back(sim);
    }
    // Ctrl-C, kill and a closed terminal end the run with its summaries
    // instead of killing it half-way through a write.
    SignalWatcher signalWatcher;
    // Without the watcher Ctrl-C would kill the process with no summaries, so the run does not
    // start.
    if (!signalWatcher.isWatching()) {
        std::fprintf(stderr, "vorby-devsim: cannot watch for Ctrl-C: %s\n",
                     qPrintable(signalWatcher.errorString()));
        return 1;
    }
    QObject::connect(&signalWatcher, &SignalWatcher::interrupted, &set, &SimulatorSet::interrupt);
    // Queued, because exit() has no effect until the event loop runs: a finish signalled before
    // exec() waits and is delivered once it does. The number the signal carries becomes the exit
    // status.
    QObject::connect(&set, &SimulatorSet::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);

    // The lines a script or a person needs: the paths to open, one a line.
    for (const Simulator *sim : sims)
        std::printf("%s\n", qPrintable(sim->devicePath()));
    // Into a pipe stdout is buffered in blocks, so without the flush a script would wait for the
    // paths while the program already sits in its event loop.
    std::fflush(stdout);
    // The hint goes to stderr, so it does not mix with the paths a script reads from stdout.
    if (!settings.quiet) {
        for (const Simulator *sim : sims)
            std::fprintf(stderr, "vorby-devsim: serving %s; pick it as the port in vorbyupdate\n",
                         qPrintable(sim->devicePath()));
    }
    return app.exec();
}
