#include "stationwindow.h"

#include "boardhistory.h"
#include "devicetile.h"
#include "imagecheck.h"
#include "portdescription.h"
#include "portlabel.h"
#include "portpath.h"
#include "portwatcher.h"
#include "resultslog.h"
#include "tilegrid.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");
constexpr int kShownShaDigits = 16;
constexpr int kFindTimeoutMaxS = 3600;
constexpr int kPortListRows = 4;
// 1366x768 screens are common on a line: the window fits one, frame and panel included.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 700;
constexpr int kWindowMargin = 6;
const auto kGeometryKey = QStringLiteral("window/geometry");
const auto kTrustedKeysKey = QStringLiteral("setup/trustedKeys");
// Between the trusted keys in their field: neither a key's base64 nor a
// usual file name holds it.
const QChar kKeySeparator = QLatin1Char(';');

// The keys named in the trusted keys' field.
QStringList keyEntries(const QString &field)
{
    QStringList entries;
    for (const QString &entry : field.split(kKeySeparator, Qt::SkipEmptyParts)) {
        if (!entry.trimmed().isEmpty())
            entries << entry.trimmed();
    }
    return entries;
}
const auto kSavedCheck = Qt::UserRole + 1; // a tick kept while the list is not in use

} // namespace

StationWindow::StationWindow(QWidget *parent)
    : QWidget(parent), setUp(nullptr), runLine(nullptr), fileEdit(new QLineEdit),
      fileInfo(new QLabel), watchButton(new QRadioButton(tr("&Watch"))), patternEdit(new QLineEdit),
      portsButton(new QRadioButton(tr("&These ports"))), portList(new QListWidget),
      findTimeout(new QSpinBox), shaEdit(new QLineEdit), keysEdit(new QLineEdit),
      signatureEdit(new QLineEdit), logEdit(new QLineEdit),
      startButton(new QPushButton(tr("&Start"))), stopButton(new QPushButton(tr("S&top"))),
      setUpButton(new QPushButton(tr("S&et-up..."))), runSummary(new QLabel),
      scroll(new QScrollArea), grid(new TileGrid), totalsLabel(new QLabel), messageLabel(new QLabel)
{
    setWindowTitle(tr("vorbyUpdate station"));
    connect(&loader, &SnapshotLoader::ready, this, &StationWindow::onImage);
    connect(&loader, &SnapshotLoader::failed, this,
            [this](SnapshotLoader::Failure, const QString &why) { onImageFailed(why); });
    setWindowIcon(QIcon::fromTheme(QStringLiteral("vorbyupdate")));
    fileEdit->setObjectName(QStringLiteral("file"));
    fileInfo->setObjectName(QStringLiteral("fileInfo"));
    fileInfo->setTextFormat(Qt::PlainText);
    patternEdit->setObjectName(QStringLiteral("pattern"));
    portList->setObjectName(QStringLiteral("ports"));
    findTimeout->setObjectName(QStringLiteral("findTimeout"));
    shaEdit->setObjectName(QStringLiteral("expectSha256"));
    keysEdit->setObjectName(QStringLiteral("trustedKeys"));
    signatureEdit->setObjectName(QStringLiteral("signature"));
    logEdit->setObjectName(QStringLiteral("log"));
    startButton->setObjectName(QStringLiteral("start"));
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

    setUp = makeSetUp();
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
        // Nothing is probed that the operator did not choose.
        item->setCheckState(Qt::Unchecked);
    }
    // The by-id names outlive a replug into another socket; where there are
    // none, the system's ports it is.
    (QFileInfo(kByIdFolder).isDir() ? watchButton : portsButton)->setChecked(true);
    connect(watchButton, &QRadioButton::toggled, this, &StationWindow::showMode);
    showMode();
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
    shaEdit->setPlaceholderText(tr("any image (or the released one's, as sha256sum prints it)"));
    keysEdit->setPlaceholderText(tr("none: any image (or minisign public key files or keys, "
                                    "separated by %1)")
                                     .arg(kKeySeparator));
    keysEdit->setToolTip(tr("With a trusted key, only an image whose minisign signature "
                            "verifies with one of them is sent"));
    keysEdit->setText(QSettings().value(kTrustedKeysKey).toString());
    signatureEdit->setPlaceholderText(tr("the firmware file's .minisig"));
    logEdit->setText(ResultsLog::defaultPath());

    auto *runRow = new QHBoxLayout;
    runRow->addWidget(new QLabel(tr("Find time-out:")));
    runRow->addWidget(findTimeout);
    runRow->addWidget(new QLabel(tr("Pinned SHA-256:")));
    runRow->addWidget(shaEdit, 1);
    runRow->addWidget(startButton);
    auto *logRow = new QHBoxLayout;
    logRow->addWidget(logEdit, 1);
    logRow->addWidget(chooseLogButton);
    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(keysEdit, 2);
    keyRow->addWidget(new QLabel(tr("Signature:")));
    keyRow->addWidget(signatureEdit, 1);

    auto *form = new QFormLayout(box);
    form->addRow(tr("Firmware file:"), fileRow);
    form->addRow(tr("Ports:"), watchRow);
    form->addRow(tr("Trusted keys:"), keyRow);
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
    portsButton->setChecked(true);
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
}

void StationWindow::setFindTimeoutS(int seconds)
{
    findTimeout->setValue(seconds);
}

void StationWindow::setExpectedSha256(const QString &hex)
{
    shaEdit->setText(hex);
}

void StationWindow::setTrustedKeys(const QStringList &keys)
{
    keysEdit->setText(keys.join(kKeySeparator + QLatin1Char(' ')));
}

void StationWindow::setSignatureFile(const QString &path)
{
    signatureEdit->setText(path);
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
    fileInfo->setText(tr("%1 bytes, SHA-256 %2...")
                          .arg(image->fileSize())
                          .arg(fileSha256().left(kShownShaDigits)));
    fileInfo->setToolTip(hashes());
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
    messageLabel->setToolTip(text);
}

void StationWindow::showNote(const QString &text)
{
    messageLabel->setStyleSheet(QString());
    messageLabel->setText(text);
    messageLabel->setToolTip(text);
}

// Only what is in use shows as chosen: watching, the ports' ticks are kept
// aside (the list shows none), and the pattern is greyed out the other way.
void StationWindow::showMode()
{
    const bool watching = watchButton->isChecked();
    const bool editable = startButton->isEnabled();
    patternEdit->setEnabled(editable && watching);
    portList->setEnabled(editable && !watching);
    for (int i = 0; i < portList->count(); ++i) {
        QListWidgetItem *item = portList->item(i);
        const QVariant tick = item->data(Qt::CheckStateRole);
        if (watching && tick.isValid()) {
            item->setData(kSavedCheck, tick);
            item->setData(Qt::CheckStateRole, QVariant());
        } else if (!watching && !tick.isValid()) {
            item->setData(Qt::CheckStateRole, item->data(kSavedCheck));
        }
    }
}

QString StationWindow::setUpProblem(Station::Settings *settings)
{
    const QString fileName = fileEdit->text();
    if (fileName.isEmpty())
        return tr("Choose the firmware file first.");
    const QString pin = shaEdit->text();
    if (!pin.trimmed().isEmpty() && ImageCheck::pinnedSha256(pin).isEmpty())
        return tr("The pinned SHA-256 wants %1 hex digits, as sha256sum prints them, not '%2'.")
            .arg(ImageCheck::kSha256HexDigits)
            .arg(pin.trimmed());
    if (!imageProblem.isEmpty())
        return tr("Cannot use %1: %2.").arg(fileName, imageProblem);
    pendingKeys.clear();
    for (const QString &entry : keyEntries(keysEdit->text())) {
        ImageSignature::Key key;
        QString why;
        if (!ImageSignature::readKey(entry, &key, &why))
            return tr("Trusted key: %1.").arg(why);
        pendingKeys << key;
    }
    if (!signatureEdit->text().isEmpty() && pendingKeys.isEmpty())
        return tr("A signature is checked with a trusted key: name one, or clear the "
                  "signature.");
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
    // Key files are kept by their whole paths: the next start, from
    // whatever folder, trusts the same keys.
    QStringList kept;
    for (const QString &entry : keyEntries(keysEdit->text())) {
        const QFileInfo file(entry);
        kept << (file.exists() ? file.absoluteFilePath() : entry);
    }
    QSettings().setValue(kTrustedKeysKey, kept.join(kKeySeparator + QLatin1Char(' ')));
    setEditable(false);
    fold(true);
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
    fold(false);
}

bool StationWindow::launch()
{
    startWhenTaken = false;
    const QString fileName = fileEdit->text();
    const QString pinned =
        ImageCheck::pinProblem(*image, ImageCheck::pinnedSha256(shaEdit->text()));
    if (!pinned.isEmpty()) {
        refuse(tr("Cannot use %1: %2.").arg(fileName, pinned));
        return false;
    }
    Station::Settings settings = pending;
    // Over the image taken, the bytes every board gets; with the pin, both
    // must hold.
    if (!pendingKeys.isEmpty()) {
        const QString signature = signatureEdit->text().isEmpty()
                                      ? ImageSignature::defaultPath(fileName)
                                      : signatureEdit->text();
        const ImageSignature::Verdict verdict =
            ImageSignature::check(*image, signature, pendingKeys);
        if (!verdict.ok()) {
            refuse(tr("Cannot use %1: %2.").arg(fileName, verdict.problem));
            return false;
        }
        settings.signer = verdict.signer;
    }
    settings.image = image;
    settings.logPath = logEdit->text();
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
    for (QWidget *w : {static_cast<QWidget *>(fileEdit), static_cast<QWidget *>(findTimeout),
                       static_cast<QWidget *>(shaEdit), static_cast<QWidget *>(keysEdit),
                       static_cast<QWidget *>(signatureEdit), static_cast<QWidget *>(logEdit),
                       static_cast<QWidget *>(watchButton), static_cast<QWidget *>(portsButton),
                       static_cast<QWidget *>(startButton)})
        w->setEnabled(editable);
    for (QPushButton *b :
         findChildren<QPushButton *>(QRegularExpression(QStringLiteral("^choose"))))
        b->setEnabled(editable);
    showMode();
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
    const QString what = watchButton->isChecked()
                             ? tr("watching %1").arg(patternEdit->text())
                             : tr("ports %1").arg(pending.ports.join(QStringLiteral(", ")));
    const QString dot = QStringLiteral("    ");
    runSummary->setText(QFileInfo(fileEdit->text()).fileName() + dot +
                        (sha.isEmpty() ? tr("reading the image...")
                                       : tr("SHA-256 %1...").arg(sha.left(kShownShaDigits))) +
                        (signer.isEmpty() ? QString() : dot + signer) + dot + what + dot +
                        tr("log %1").arg(logEdit->text()));
    // Not the signer: a tooltip takes markup, and the trusted comment is text.
    runSummary->setToolTip(
        QStringList{fileEdit->text(), image ? hashes() : QString(), what, logEdit->text()}.join(
            QLatin1Char('\n')));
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
    totalsLabel->setToolTip(text);
}

void StationWindow::showHistory(const QString &port)
{
    if (!station)
        return;
    auto *history = new BoardHistory(*station, port, this);
    history->setAttribute(Qt::WA_DeleteOnClose);
    history->show();
}
