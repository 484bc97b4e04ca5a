#include "stationwindow.h"

#include "devicetile.h"
#include "imagecheck.h"
#include "portdescription.h"
#include "portlabel.h"
#include "portpath.h"
#include "portwatcher.h"
#include "resultslog.h"
#include "runmessages.h"
#include "tilegrid.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");
constexpr int kShownShaDigits = 16;
constexpr int kFindTimeoutMaxS = 3600;
constexpr int kPortListRows = 4;
// Five columns of tiles and three rows in view; 1366x768 screens are common on a line.
constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 700;
constexpr double kMsPerHour = 3600.0 * 1000.0;
constexpr int kMinuteMs = 60 * 1000; // boards per hour is shown after this long

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), fileEdit(new QLineEdit), fileInfo(new QLabel),
      watchButton(new QRadioButton(tr("&Watch"))), patternEdit(new QLineEdit),
      portsButton(new QRadioButton(tr("&These ports"))), portList(new QListWidget),
      findTimeout(new QSpinBox), shaEdit(new QLineEdit), logEdit(new QLineEdit),
      startButton(new QPushButton(tr("&Start"))), stopButton(new QPushButton(tr("S&top"))),
      messageLabel(new QLabel), scroll(new QScrollArea), grid(new TileGrid), totalsLabel(new QLabel)
{
    setWindowTitle(tr("vorbyUpdate station"));
    connect(&loader, &SnapshotLoader::ready, this, &StationWindow::onImage);
    connect(&loader, &SnapshotLoader::failed, this,
            [this](SnapshotLoader::Failure, const QString &why) { onImageFailed(why); });
    setWindowIcon(QIcon::fromTheme(QStringLiteral("vorbyupdate")));
    fileEdit->setObjectName(QStringLiteral("file"));
    fileInfo->setObjectName(QStringLiteral("fileInfo"));
    patternEdit->setObjectName(QStringLiteral("pattern"));
    portList->setObjectName(QStringLiteral("ports"));
    findTimeout->setObjectName(QStringLiteral("findTimeout"));
    shaEdit->setObjectName(QStringLiteral("expectSha256"));
    logEdit->setObjectName(QStringLiteral("log"));
    startButton->setObjectName(QStringLiteral("start"));
    stopButton->setObjectName(QStringLiteral("stop"));
    messageLabel->setObjectName(QStringLiteral("message"));
    totalsLabel->setObjectName(QStringLiteral("totals"));

    messageLabel->setWordWrap(true);
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel->hide();
    scroll->setWidget(grid);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    totalsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    totalsLabel->setWordWrap(true);
    resize(kDefaultWidth, kDefaultHeight);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(makeSetUp());
    layout->addWidget(messageLabel);
    layout->addWidget(scroll, 1);
    layout->addWidget(totalsLabel);

    refreshTimer.setInterval(kRefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &StationWindow::refresh);
    showTotals();
}

StationWindow::~StationWindow()
{
    // The line edit loses its focus as the children go, and its
    // editingFinished() must not reach a window that is half gone.
    disconnect(fileEdit, nullptr, this, nullptr);
    loader.cancel();
    stop();
}

QWidget *StationWindow::makeSetUp()
{
    auto *box = new QGroupBox(tr("Set-up"));
    auto *chooseFileButton = new QPushButton(tr("&Choose..."));
    auto *chooseLogButton = new QPushButton(tr("C&hoose..."));
    chooseFileButton->setObjectName(QStringLiteral("chooseFile"));
    chooseLogButton->setObjectName(QStringLiteral("chooseLog"));
    connect(chooseFileButton, &QPushButton::clicked, this, &StationWindow::chooseFile);
    connect(chooseLogButton, &QPushButton::clicked, this, &StationWindow::chooseLog);
    connect(fileEdit, &QLineEdit::editingFinished, this, &StationWindow::showFile);
    connect(startButton, &QPushButton::clicked, this, &StationWindow::start);
    connect(stopButton, &QPushButton::clicked, this, &StationWindow::stop);
    stopButton->setEnabled(false);

    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(fileEdit, 1);
    fileRow->addWidget(chooseFileButton);
    fileRow->addWidget(fileInfo);

    patternEdit->setText(kByIdFolder + QStringLiteral("/*"));
    patternEdit->setToolTip(tr("Each port whose path matches is updated when it appears"));
    portList->setMaximumHeight(portList->fontMetrics().height() * kPortListRows +
                               2 * portList->frameWidth());
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        auto *item = new QListWidgetItem(info.portName(), portList);
        item->setData(Qt::UserRole, info.systemLocation());
        item->setToolTip(portDescription(info));
        item->setCheckState(Qt::Checked);
    }
    // The by-id names outlive a replug into another socket; where there are
    // none, the system's ports it is.
    (QFileInfo(kByIdFolder).isDir() ? watchButton : portsButton)->setChecked(true);
    auto *watchRow = new QHBoxLayout;
    watchRow->addWidget(watchButton);
    watchRow->addWidget(patternEdit, 1);
    watchRow->addWidget(portsButton);
    watchRow->addWidget(portList, 1);

    findTimeout->setRange(0, kFindTimeoutMaxS);
    findTimeout->setValue(kDefaultFindTimeoutS);
    findTimeout->setSuffix(tr(" s"));
    findTimeout->setSpecialValueText(tr("never"));
    findTimeout->setToolTip(tr("A port whose device has not answered within this long fails"));
    shaEdit->setPlaceholderText(tr("any image (or the 64 hex digits of the released one)"));
    shaEdit->setMaxLength(ImageCheck::kSha256HexDigits);
    logEdit->setText(ResultsLog::defaultPath());

    auto *runRow = new QHBoxLayout;
    runRow->addWidget(new QLabel(tr("Find time-out:")));
    runRow->addWidget(findTimeout);
    runRow->addWidget(new QLabel(tr("Pinned SHA-256:")));
    runRow->addWidget(shaEdit, 1);
    runRow->addWidget(startButton);
    runRow->addWidget(stopButton);
    auto *logRow = new QHBoxLayout;
    logRow->addWidget(logEdit, 1);
    logRow->addWidget(chooseLogButton);

    auto *form = new QFormLayout(box);
    form->addRow(tr("Firmware file:"), fileRow);
    form->addRow(tr("Ports:"), watchRow);
    form->addRow(tr("Results log:"), logRow);
    form->addRow(runRow);
    return box;
}

void StationWindow::setFile(const QString &fileName)
{
    fileEdit->setText(fileName);
    showFile();
}

void StationWindow::setWatchPattern(const QString &pattern)
{
    patternEdit->setText(pattern);
    watchButton->setChecked(true);
}

void StationWindow::setPorts(const QStringList &ports)
{
    for (int i = 0; i < portList->count(); ++i)
        portList->item(i)->setCheckState(Qt::Unchecked);
    for (const QString &port : ports) {
        const QString path = portPath(port);
        QListWidgetItem *found = nullptr;
        for (int i = 0; i < portList->count() && !found; ++i) {
            if (portList->item(i)->data(Qt::UserRole).toString() == path)
                found = portList->item(i);
        }
        if (!found) {
            found = new QListWidgetItem(port, portList);
            found->setData(Qt::UserRole, path);
        }
        found->setCheckState(Qt::Checked);
    }
    portsButton->setChecked(true);
}

void StationWindow::setFindTimeoutS(int seconds)
{
    findTimeout->setValue(seconds);
}

void StationWindow::setExpectedSha256(const QString &hex)
{
    shaEdit->setText(hex);
}

void StationWindow::setLogFile(const QString &path)
{
    logEdit->setText(path);
}

const QList<DeviceTile *> &StationWindow::tiles() const
{
    return grid->tiles();
}

void StationWindow::chooseFile()
{
    const QString name = QFileDialog::getOpenFileName(this, tr("Firmware file"),
                                                      QFileInfo(fileEdit->text()).absolutePath(),
                                                      tr("Firmware images (*.vyf);;All files (*)"));
    if (!name.isEmpty())
        setFile(name);
}

void StationWindow::chooseLog()
{
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Results log"), logEdit->text(), tr("JSON lines (*.jsonl);;All files (*)"),
        nullptr, QFileDialog::DontConfirmOverwrite); // the log is appended to, never replaced
    if (!name.isEmpty())
        logEdit->setText(name);
}

void StationWindow::showFile()
{
    image.reset();
    imageProblem.clear();
    fileInfo->setToolTip(QString());
    if (fileEdit->text().isEmpty()) {
        loader.cancel();
        fileInfo->clear();
        return;
    }
    imageProblem = ImageCheck::problemText(loader.load(fileEdit->text()), fileEdit->text(),
                                           loader.errorString());
    fileInfo->setText(imageProblem.isEmpty() ? tr("reading the image...") : imageProblem);
}

void StationWindow::onImage(std::shared_ptr<const ImageSnapshot> taken)
{
    image = std::move(taken);
    const QString sha = QString::fromLatin1(image->sha256().toHex());
    fileInfo->setText(
        tr("%1 bytes, SHA-256 %2...").arg(image->fileSize()).arg(sha.left(kShownShaDigits)));
    fileInfo->setToolTip(sha);
    if (startWhenTaken)
        launch();
}

void StationWindow::onImageFailed(const QString &why)
{
    imageProblem = why;
    fileInfo->setText(why);
    if (!startWhenTaken)
        return;
    startWhenTaken = false;
    refuse(tr("Cannot use %1: %2.").arg(fileEdit->text(), why));
}

void StationWindow::showProblem(const QString &text)
{
    messageLabel->setStyleSheet(QStringLiteral("color: #a40000; font-weight: bold"));
    messageLabel->setText(text);
    messageLabel->show();
}

void StationWindow::showNote(const QString &text)
{
    messageLabel->setStyleSheet(QString());
    messageLabel->setText(text);
    messageLabel->show();
}

QString StationWindow::setUpProblem(Station::Settings *settings)
{
    const QString fileName = fileEdit->text();
    if (fileName.isEmpty())
        return tr("Choose the firmware file first.");
    const QString pinned = shaEdit->text().trimmed();
    if (!pinned.isEmpty() && !ImageCheck::isSha256Hex(pinned))
        return tr("The pinned SHA-256 wants %1 hex digits, not '%2'.")
            .arg(ImageCheck::kSha256HexDigits)
            .arg(pinned);
    if (!imageProblem.isEmpty())
        return tr("Cannot use %1: %2.").arg(fileName, imageProblem);
    if (logEdit->text().isEmpty())
        return tr("Name the results log: every result is recorded.");
    settings->findTimeoutMs = findTimeout->value() * 1000;

    if (watchButton->isChecked()) {
        const QString pattern = patternEdit->text();
        const QString problem = PortWatcher::patternProblem(pattern);
        if (!problem.isEmpty())
            return problem;
        const QString folder = QFileInfo(pattern).absolutePath();
        if (!QFileInfo(folder).isDir())
            return tr("The folder %1 does not exist (is any USB serial adapter plugged in?).")
                .arg(folder);
        settings->watchPattern = pattern;
    } else {
        for (int i = 0; i < portList->count(); ++i) {
            if (portList->item(i)->checkState() == Qt::Checked)
                settings->ports << portList->item(i)->data(Qt::UserRole).toString();
        }
        if (settings->ports.isEmpty())
            return tr("Tick the ports to update, or watch a pattern.");
    }
    return QString();
}

bool StationWindow::start()
{
    if (isRunning() || startWhenTaken)
        return false;
    pending = Station::Settings();
    const QString problem = setUpProblem(&pending);
    if (!problem.isEmpty()) {
        showProblem(problem + tr(" Nothing was started."));
        return false;
    }
    setEditable(false);
    if (image && !image->movedOnDisk())
        return launch();
    // Not taken yet, or the file has moved since: the run starts with what
    // is taken now.
    if (image || !loader.isLoading())
        showFile();
    if (!imageProblem.isEmpty()) {
        refuse(tr("Cannot use %1: %2.").arg(fileEdit->text(), imageProblem));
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
}

bool StationWindow::launch()
{
    startWhenTaken = false;
    const QString fileName = fileEdit->text();
    const QString pinned = ImageCheck::pinProblem(*image, shaEdit->text().trimmed());
    if (!pinned.isEmpty()) {
        refuse(tr("Cannot use %1: %2.").arg(fileName, pinned));
        return false;
    }
    Station::Settings settings = pending;
    settings.image = image;
    settings.logPath = logEdit->text();
    QString problem;
    std::unique_ptr<Station> made = Station::create(settings, &problem);
    if (!made) {
        refuse(tr("Cannot start: %1.").arg(problem));
        return false;
    }
    messageLabel->hide();
    grid->clear();
    station = std::move(made);
    connect(station.get(), &Station::deviceAdded, this, &StationWindow::onAdded);
    connect(station.get(), &Station::deviceFound, this, &StationWindow::onFound);
    connect(station.get(), &Station::deviceProgress, this,
            [this](const QString &port, int percent) { onProgress(port, percent); });
    connect(station.get(), &Station::notice, this, &StationWindow::showNote);
    connect(station.get(), &Station::deviceFinished, this, &StationWindow::onFinished);
    connect(station.get(), &Station::deviceGone, this, &StationWindow::onGone);
    // A plugged-in adapter whose board was taken away: ready for the next.
    connect(station.get(), &Station::deviceReady, this, &StationWindow::onGone);
    connect(station.get(), &Station::deviceLeftAlone, this, [this](const PortReport &report) {
        if (DeviceTile *t = tile(report.port))
            t->leftAlone();
    });
    connect(station.get(), &Station::holding, this, &StationWindow::onHolding);
    connect(station.get(), &Station::done, this, &StationWindow::onDone);
    refreshTimer.start();
    showTotals();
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

void StationWindow::closeEvent(QCloseEvent *event)
{
    stop();
    event->accept();
}

void StationWindow::setEditable(bool editable)
{
    for (QWidget *w : {static_cast<QWidget *>(fileEdit), static_cast<QWidget *>(patternEdit),
                       static_cast<QWidget *>(portList), static_cast<QWidget *>(findTimeout),
                       static_cast<QWidget *>(shaEdit), static_cast<QWidget *>(logEdit),
                       static_cast<QWidget *>(watchButton), static_cast<QWidget *>(portsButton),
                       static_cast<QWidget *>(startButton)})
        w->setEnabled(editable);
    for (QPushButton *b :
         findChildren<QPushButton *>(QRegularExpression(QStringLiteral("^choose"))))
        b->setEnabled(editable);
    stopButton->setEnabled(!editable);
}

DeviceTile *StationWindow::tile(const QString &port) const
{
    for (DeviceTile *t : grid->tiles()) {
        if (t->port() == port)
            return t;
    }
    return nullptr;
}

void StationWindow::onAdded(const QString &port)
{
    DeviceTile *t = tile(port);
    if (!t) {
        t = new DeviceTile(port, portUniquePart(port, portInfo(port).serialNumber()));
        grid->add(t);
    }
    t->begin();
}

void StationWindow::onFound(const QString &port, const QByteArray &versionHex)
{
    if (DeviceTile *t = tile(port))
        t->found(versionHex);
}

void StationWindow::onProgress(const QString &port, int percent)
{
    if (DeviceTile *t = tile(port))
        t->progress(percent);
}

void StationWindow::onFinished(const PortReport &report)
{
    if (DeviceTile *t = tile(report.port)) {
        t->finish(report, report.notLogged ? RunMessages::notLogged() : QString());
        t->refresh();
    }
    showTotals();
}

void StationWindow::onHolding(const QString &why)
{
    showProblem(why + QLatin1Char('.'));
}

void StationWindow::onGone(const QString &port)
{
    if (DeviceTile *t = tile(port))
        t->gone();
}

void StationWindow::onDone()
{
    refreshTimer.stop();
    refresh();
    setEditable(true);
    const Station::Totals totals = station->totals();
    if (totals.stopped > 0)
        showProblem(tr("Stopped: %n update(s) cut short.", nullptr, totals.stopped));
    else if (!totals.holding)
        showNote(tr("Stopped."));
    emit stopped();
}

void StationWindow::refresh()
{
    for (DeviceTile *t : grid->tiles())
        t->refresh();
    showTotals();
}

void StationWindow::showTotals()
{
    const Station::Totals totals = station ? station->totals() : Station::Totals();
    const qint64 ms = totals.elapsedMs;
    const int boards = totals.updated + totals.failed;
    const QString rate =
        ms >= kMinuteMs ? QString::number(qRound(boards * kMsPerHour / ms)) : tr("-");
    totalsLabel->setText(
        tr("Updated: %1    Failed: %2    Stopped: %3    Boards per hour: %4    Last failure: %5")
            .arg(totals.updated)
            .arg(totals.failed)
            .arg(totals.stopped)
            .arg(rate, totals.lastFailure.isEmpty() ? tr("none") : totals.lastFailure));
}
