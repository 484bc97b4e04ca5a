#include "stationwindow.h"

#include "boardhistory.h"
#include "devicetile.h"
#include "imagecheck.h"
#include "plaintooltip.h"
#include "portdescription.h"
#include "portlabel.h"
#include "runmessages.h"
#include "tilegrid.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QSettings>
#include <QVBoxLayout>

namespace {

constexpr int kShownShaDigits = 16;
// 1366x768 screens are common on a line: the window fits one, frame and panel included.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 700;
constexpr int kWindowMargin = 6;
const auto kGeometryKey = QStringLiteral("window/geometry");

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), setUp(new SetUpForm), runLine(nullptr),
      stopButton(new QPushButton(tr("S&top"))), setUpButton(new QPushButton(tr("S&et-up..."))),
      runSummary(new QLabel), scroll(new QScrollArea), grid(new TileGrid), totalsLabel(new QLabel),
      messageLabel(new QLabel)
{
    setWindowTitle(tr("vorbyUpdate station"));
    connect(&loader, &SnapshotLoader::ready, this, &StationWindow::onImage);
    connect(&loader, &SnapshotLoader::failed, this,
            [this](SnapshotLoader::Failure failure, const FileFault &why) {
                onImageFailed(RunMessages::imageNotTaken(failure, why));
            });
    setWindowIcon(QIcon::fromTheme(QStringLiteral("vorbyupdate")));
    stopButton->setObjectName(QStringLiteral("stop"));
    setUpButton->setObjectName(QStringLiteral("setUp"));
    messageLabel->setObjectName(QStringLiteral("message"));
    totalsLabel->setObjectName(QStringLiteral("totals"));

    runSummary->setObjectName(QStringLiteral("runSummary"));
    // It shows a signature's trusted comment: text, never markup.
    runSummary->setTextFormat(Qt::PlainText);

    // The line under the tiles: the totals, then what the station says. One
    // line each way, whatever comes: the grid never moves for a message.
    for (QLabel *line : {totalsLabel, messageLabel}) {
        line->setTextFormat(Qt::PlainText);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    scroll->setWidget(grid);
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->installEventFilter(this);
    grid->setEmptyText(tr("Choose the firmware file and what to watch, then Start."));
    resize(kDefaultWidth, kDefaultHeight);
    restoreGeometry(QSettings().value(kGeometryKey).toByteArray());

    connect(setUp, &SetUpForm::fileEdited, this, &StationWindow::showFile);
    connect(setUp, &SetUpForm::startClicked, this, &StationWindow::start);
    runLine = makeRunLine();
    runLine->hide();
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(totalsLabel, 3);
    bottom->addWidget(messageLabel, 2);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kWindowMargin, kWindowMargin, kWindowMargin, kWindowMargin);
    layout->addWidget(setUp);
    layout->addWidget(runLine);
    layout->addWidget(scroll, 1);
    layout->addLayout(bottom);

    refreshTimer.setInterval(kRefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &StationWindow::refresh);
    showTotals();
}

StationWindow::~StationWindow()
{
    // The line edit loses its focus as the children go, and its
    // editingFinished() must not reach a window that is half gone.
    disconnect(setUp, nullptr, this, nullptr);
    loader.cancel();
    stop();
}

void StationWindow::setFile(const QString &fileName)
{
    setUp->setFile(fileName);
    showFile();
}

void StationWindow::setWatchPattern(const QString &pattern)
{
    setUp->setWatchPattern(pattern);
}

void StationWindow::setPorts(const QStringList &ports)
{
    setUp->setPorts(ports);
}

void StationWindow::setFindTimeoutS(int seconds)
{
    setUp->setFindTimeoutS(seconds);
}

void StationWindow::setExpectedSha256(const QString &hex)
{
    setUp->setExpectedSha256(hex);
}

void StationWindow::setTrustedKeys(const QStringList &keys)
{
    setUp->setTrustedKeys(keys);
}

void StationWindow::setSignatureFile(const QString &path)
{
    setUp->setSignatureFile(path);
}

void StationWindow::setLogFile(const QString &path)
{
    setUp->setLogFile(path);
}

const QList<DeviceTile *> &StationWindow::tiles() const
{
    return grid->tiles();
}

void StationWindow::showFile()
{
    image.reset();
    imageProblem.clear();
    const QString fileName = setUp->fileName();
    if (fileName.isEmpty()) {
        loader.cancel();
        setUp->showFileInfo(QString());
        return;
    }
    imageProblem = ImageCheck::problemText(loader.load(fileName), fileName, loader.errorString());
    setUp->showFileInfo(imageProblem.isEmpty() ? tr("reading the image...") : imageProblem);
}

void StationWindow::onImage(std::shared_ptr<const ImageSnapshot> taken)
{
    image = std::move(taken);
    setUp->showFileInfo(tr("%1 bytes, SHA-256 %2...")
                            .arg(image->fileSize())
                            .arg(fileSha256().left(kShownShaDigits)),
                        hashes());
    if (startWhenTaken)
        launch();
}

void StationWindow::onImageFailed(const QString &why)
{
    imageProblem = why;
    setUp->showFileInfo(why);
    if (!startWhenTaken)
        return;
    startWhenTaken = false;
    refuse(tr("Cannot use %1: %2.").arg(setUp->fileName(), why));
}

// The file's own SHA-256, as sha256sum prints it and releases publish it:
// what the operator compares.
QString StationWindow::fileSha256() const
{
    return image ? QString::fromLatin1(image->fileSha256().toHex()) : QString();
}

// Both hashes the pin may name, each with its kind.
QString StationWindow::hashes() const
{
    const QString padded = QString::fromLatin1(image->sha256().toHex());
    if (padded == fileSha256())
        return tr("SHA-256 %1").arg(padded);
    return tr("SHA-256 %1 (the file, as sha256sum prints it)\nSHA-256 %2 (the image padded to "
              "whole packets)")
        .arg(fileSha256(), padded);
}

void StationWindow::showProblem(const QString &text)
{
    messageLabel->setStyleSheet(QStringLiteral("color: #a40000; font-weight: bold"));
    messageLabel->setText(text);
    messageLabel->setToolTip(plainToolTip(text));
}

void StationWindow::showNote(const QString &text)
{
    messageLabel->setStyleSheet(QString());
    messageLabel->setText(text);
    messageLabel->setToolTip(plainToolTip(text));
}

bool StationWindow::start()
{
    if (isRunning() || startWhenTaken)
        return false;
    pending = Station::Settings();
    const QString problem = setUp->problem(imageProblem, &pending, &pendingKeys);
    if (!problem.isEmpty()) {
        showProblem(problem + tr(" Nothing was started."));
        return false;
    }
    setUp->keepTrustedKeys();
    setEditable(false);
    fold(true);
    if (image && !image->movedOnDisk())
        return launch();
    // Not taken yet, or the file has moved since: the run starts with what
    // is taken now.
    if (image || !loader.isLoading())
        showFile();
    if (!imageProblem.isEmpty()) {
        refuse(tr("Cannot use %1: %2.").arg(setUp->fileName(), imageProblem));
        return false;
    }
    startWhenTaken = true;
    showNote(tr("Reading the firmware file..."));
    return true;
}

void StationWindow::refuse(const QString &text)
{
    showProblem(text + tr(" Nothing was started."));
    setEditable(true);
    fold(false);
}

bool StationWindow::launch()
{
    startWhenTaken = false;
    const QString fileName = setUp->fileName();
    const QString pinned = ImageCheck::pinProblem(*image, setUp->pinnedSha256());
    if (!pinned.isEmpty()) {
        refuse(tr("Cannot use %1: %2.").arg(fileName, pinned));
        return false;
    }
    Station::Settings settings = pending;
    // Over the image taken, the bytes every board gets; with the pin, both
    // must hold.
    if (!pendingKeys.isEmpty()) {
        const QString signature = setUp->signatureFile().isEmpty()
                                      ? ImageSignature::defaultPath(fileName)
                                      : setUp->signatureFile();
        const ImageSignature::Verdict verdict =
            ImageSignature::check(*image, signature, pendingKeys);
        if (!verdict.ok()) {
            refuse(tr("Cannot use %1: %2.").arg(fileName, verdict.problem));
            return false;
        }
        settings.signer = verdict.signer;
    }
    settings.image = image;
    settings.logPath = setUp->logFile();
    QString problem;
    std::unique_ptr<Station> made = Station::create(settings, &problem);
    if (!made) {
        refuse(tr("Cannot start: %1.").arg(problem));
        return false;
    }
    showNote(QString());
    dirty.clear();
    grid->clear();
    stopButton->show();
    setUpButton->hide();
    grid->setEmptyText(settings.watchPattern.isEmpty()
                           ? tr("Opening the ports...")
                           : tr("Watching %1: plug in a board.").arg(settings.watchPattern));
    station = std::move(made);
    showRunLine();
    connect(station.get(), &Station::deviceAdded, this, &StationWindow::onAdded);
    // What a board shows is the station's: at each piece of news its tile
    // takes the board as the station has it, and paints at the next refresh.
    const auto mark = [this](const QString &port) { changed(port); };
    connect(station.get(), &Station::deviceFound, this, mark);
    connect(station.get(), &Station::deviceProgress, this, mark);
    connect(station.get(), &Station::deviceReady, this, mark);
    connect(station.get(), &Station::deviceHeld, this, mark);
    connect(station.get(), &Station::deviceLeftAlone, this,
            [this](const PortReport &report) { changed(report.port); });
    connect(station.get(), &Station::notice, this, &StationWindow::showNote);
    connect(station.get(), &Station::deviceFinished, this, &StationWindow::onFinished);
    connect(station.get(), &Station::deviceGone, this, &StationWindow::onGone);
    connect(station.get(), &Station::holding, this, &StationWindow::onHolding);
    connect(station.get(), &Station::resumed, this,
            [this](const QString &why) { showNote(why + QLatin1Char('.')); });
    connect(station.get(), &Station::done, this, &StationWindow::onDone);
    refreshTimer.start();
    showTotals();
    emit started(station.get());
    station->start();
    return true;
}

void StationWindow::stop()
{
    if (startWhenTaken) {
        startWhenTaken = false;
        loader.cancel();
        refuse(tr("Stopped while reading the firmware file."));
        return;
    }
    if (isRunning())
        station->stop();
}

void StationWindow::stopAndClose()
{
    closeWhenDone = true;
    stop();
    if (!isRunning())
        close();
}

// The window goes only once every run it started has its record: closed
// while boards are updating, it stops them (after asking) and closes when
// the station is done, so that no run ends unrecorded with its port locked.
void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!isRunning()) {
        QSettings().setValue(kGeometryKey, saveGeometry());
        event->accept();
        return;
    }
    event->ignore();
    if (closeWhenDone || confirmClose())
        stopAndClose();
}

bool StationWindow::confirmClose()
{
    const int updating = updatingCount();
    if (updating == 0)
        return true;
    const QString question = updating == 1
                                 ? tr("1 board is updating; stop it and close?")
                                 : tr("%1 boards are updating; stop them and close?").arg(updating);
    return QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// The boards being updated now, as the line shows them.
int StationWindow::updatingCount() const
{
    return station ? LineView::of(*station).count(LineView::State::updating) : 0;
}

void StationWindow::askToStop()
{
    const int updating = updatingCount();
    if (updating == 0 || !isRunning()) {
        stop();
        return;
    }
    // Asked without a loop of its own: the boards are served meanwhile.
    auto *ask = new QMessageBox(QMessageBox::Question, windowTitle(),
                                updating == 1 ? tr("Stop 1 board mid-update?")
                                              : tr("Stop %1 boards mid-update?").arg(updating),
                                QMessageBox::Yes | QMessageBox::No, this);
    ask->setObjectName(QStringLiteral("confirmStop"));
    ask->setDefaultButton(QMessageBox::No);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    connect(ask, &QMessageBox::finished, this, [this, ask] {
        if (ask->clickedButton() == ask->button(QMessageBox::Yes))
            stop();
    });
    ask->open();
}

// During a run the set-up is folded to one line, and the tiles have the
// room; after it as well, so that every tile stays where it was, until the
// operator asks for the set-up.
void StationWindow::fold(bool folded)
{
    setUp->setVisible(!folded);
    runLine->setVisible(folded);
}

void StationWindow::setEditable(bool editable)
{
    setUp->setEditable(editable);
    showRunLine();
    stopButton->setVisible(!editable);
    setUpButton->setVisible(editable);
}

QWidget *StationWindow::makeRunLine()
{
    auto *line = new QWidget;
    connect(stopButton, &QPushButton::clicked, this, &StationWindow::askToStop);
    connect(setUpButton, &QPushButton::clicked, this, [this] { fold(false); });
    runSummary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    runSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(runSummary, 1);
    row->addWidget(stopButton);
    row->addWidget(setUpButton);
    return line;
}

// The set-up in one line: the file and its fingerprint, who signed it,
// what is watched, where the results go.
void StationWindow::showRunLine()
{
    const QString sha = fileSha256();
    const QString signer =
        isRunning() && !station->signer().isEmpty() ? station->signer().text() : QString();
    const QString what = setUp->watching()
                             ? tr("watching %1").arg(setUp->watchPattern())
                             : tr("ports %1").arg(pending.ports.join(QStringLiteral(", ")));
    const QString dot = QStringLiteral("    ");
    runSummary->setText(QFileInfo(setUp->fileName()).fileName() + dot +
                        (sha.isEmpty() ? tr("reading the image...")
                                       : tr("SHA-256 %1...").arg(sha.left(kShownShaDigits))) +
                        (signer.isEmpty() ? QString() : dot + signer) + dot + what + dot +
                        tr("log %1").arg(setUp->logFile()));
    runSummary->setToolTip(plainToolTip(
        QStringList{setUp->fileName(), image ? hashes() : QString(), what, setUp->logFile()}.join(
            QLatin1Char('\n'))));
}

bool StationWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == scroll->viewport() && event->type() == QEvent::Resize)
        grid->fit(scroll->viewport()->size());
    return QWidget::eventFilter(watched, event);
}

// A tile with news: repainted at the next refresh, and only it.
DeviceTile *StationWindow::changed(const QString &port)
{
    DeviceTile *t = grid->tile(port);
    if (t) {
        showRow(t);
        dirty.insert(t);
    }
    return t;
}

// The core's row for the tile's port.
void StationWindow::showRow(DeviceTile *tile)
{
    tile->showRow(LineView::rowOf(station->board(tile->port()), station->holdReason()));
}

void StationWindow::onAdded(const QString &port)
{
    // A by-id name carries the adapter's serial number; other ports' are
    // looked up in the system's list, once for a whole burst of new boards
    // and after it: each reading of the list takes a while. A
    // pseudo-terminal has no adapter to look up.
    const QString fromName = portUniquePart(port, QString());
    DeviceTile *t = grid->take(port, fromName);
    if (fromName.isEmpty() && !isPseudoTerminal(port)) {
        unnamed << port;
        if (unnamed.size() == 1)
            QMetaObject::invokeMethod(this, &StationWindow::lookUpAdapters, Qt::QueuedConnection);
    }
    connect(t, &DeviceTile::clicked, this, &StationWindow::showHistory, Qt::UniqueConnection);
    showRow(t);
    dirty.insert(t);
}

void StationWindow::lookUpAdapters()
{
    QHash<QString, QString> serials; // device node -> the adapter's serial number
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (!info.serialNumber().isEmpty())
            serials.insert(QFileInfo(info.systemLocation()).canonicalFilePath(),
                           info.serialNumber());
    }
    for (const QString &port : std::exchange(unnamed, {})) {
        const QString serial = serials.value(QFileInfo(port).canonicalFilePath());
        if (!serial.isEmpty() && grid->tile(port)) {
            grid->relabel(port, serial);
            dirty.insert(grid->tile(port));
        }
    }
}

void StationWindow::onFinished(const PortReport &report)
{
    // A result is painted at once.
    if (DeviceTile *t = changed(report.port))
        t->refresh();
    showTotals();
}

void StationWindow::onHolding(const QString &why)
{
    showProblem(why + QLatin1Char('.'));
}

void StationWindow::onGone(const QString &port)
{
    if (DeviceTile *t = changed(port))
        grid->release(t);
}

void StationWindow::onDone()
{
    refreshTimer.stop();
    refresh();
    setEditable(true);
    const Station::Totals totals = station->totals();
    if (totals.stopped > 0)
        showProblem(
            tr("Stopped: %1 cut short.")
                .arg(totals.stopped == 1 ? tr("1 update") : tr("%1 updates").arg(totals.stopped)));
    else if (!totals.holding)
        showNote(station->stopRequested() ? tr("Stopped.") : tr("Done."));
    emit stopped();
    if (closeWhenDone)
        close();
}

// The tiles with news since the last time, and those whose clock runs:
// however many boards the grid holds, the others cost nothing.
void StationWindow::refresh()
{
    const QSet<DeviceTile *> now = std::exchange(dirty, {});
    for (DeviceTile *t : now) {
        showRow(t);
        t->refresh();
        if (t->isActive())
            dirty.insert(t);
    }
    showTotals();
}

void StationWindow::showTotals()
{
    const Station::Totals totals = station ? station->totals() : Station::Totals();
    const QString text = LineView::totalsLine(totals) +
                         tr("    last failure: %1")
                             .arg(totals.lastFailure.isEmpty() ? tr("none") : totals.lastFailure);
    totalsLabel->setText(text);
    totalsLabel->setToolTip(plainToolTip(text));
}

void StationWindow::showHistory(const QString &port)
{
    if (!station)
        return;
    auto *history = new BoardHistory(*station, port, this);
    history->setAttribute(Qt::WA_DeleteOnClose);
    history->show();
}
