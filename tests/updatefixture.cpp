#include "updatefixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

using namespace vorby;

namespace {

constexpr int kDialogPollMs = 10;

// Finds the modal file dialog the "File" slot opens and picks path in it, as
// a person would; an empty path cancels it.
void answerFileDialog(const QString &path)
{
    auto *poll = new QTimer;
    poll->setInterval(kDialogPollMs);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        auto *picker = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!picker)
            return;
        poll->stop();
        poll->deleteLater();
        if (path.isEmpty()) {
            picker->reject();
            return;
        }
        // selectFile() leaves the name field alone while it has the focus, and
        // the field still holds the "*.vyf" the dialog was opened with.
        picker->selectFile(path);
        if (auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        static_cast<QDialog *>(picker)->accept(); // QFileDialog hides its override
    });
    poll->start();
}

} // namespace

UpdateFixture::UpdateFixture(bool autoReply)
{
    // Offscreen has no native picker; make it explicit so the Qt one is used.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    device.setAutoReply(autoReply);
    if (!device.openPty())
        qFatal("cannot open a pseudo-terminal: %s", qPrintable(device.errorString()));

    portBox = dialog.findChild<QComboBox *>(QStringLiteral("comboBoxPort"));
    statusLabel = dialog.findChild<QLabel *>(QStringLiteral("labelStatusBar"));
    bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBarDownload"));
    fileButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonOK"));
    downloadButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonDownload"));
    rxLamp = dialog.findChild<QLabel *>(QStringLiteral("label_rx"));
    if (!portBox || !statusLabel || !bar || !fileButton || !downloadButton || !rxLamp)
        qFatal("the dialog's form lacks a widget the tests use");
    idleLampKey = rxLamp->pixmap().cacheKey();

    connect(&device, &DeviceSim::hostFrameReceived, this, [this](const HostFrame &frame) {
        if (recording)
            shots.append(
                Snapshot{frame, state(), status(), progress(), downloadEnabled(), fileEnabled()});
    });
    // Every event of the thread passes here first: host reads are counted, and
    // the lamp is looked at before anything (its own 100 ms reset included) runs.
    qApp->installEventFilter(this);
}

UpdateFixture::~UpdateFixture()
{
    qApp->removeEventFilter(this);
}

bool UpdateFixture::eventFilter(QObject *watched, QEvent *event)
{
    const bool lit = rxLampLit();
    if (lit && !rxWasLit)
        ++rxLit;
    rxWasLit = lit;
    // The serial port's read notifier is its child.
    if (event->type() == QEvent::SockAct && qobject_cast<QSerialPort *>(watched->parent())) {
        auto *notifier = qobject_cast<QSocketNotifier *>(watched);
        if (notifier && notifier->type() == QSocketNotifier::Read)
            ++reads;
    }
    return QObject::eventFilter(watched, event);
}

bool UpdateFixture::rxLampLit() const
{
    return rxLamp->pixmap().cacheKey() != idleLampKey;
}

bool UpdateFixture::waitRxLampIdle(int ms)
{
    return QTest::qWaitFor([this] { return !rxLampLit(); }, ms);
}

QString UpdateFixture::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray UpdateFixture::bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(char(b));
    return out;
}

void UpdateFixture::chooseFile(const QString &path, const QString &port)
{
    portBox->addItem(port.isEmpty() ? portName() : port);
    portBox->setCurrentIndex(portBox->count() - 1);
    if (!path.isEmpty()) {
        dialog.setFirmwareFile(path);
        return;
    }
    answerFileDialog(path);
    fileButton->click();
}

bool UpdateFixture::downloadWhenReady(int ms)
{
    if (!QTest::qWaitFor([this] { return downloadEnabled(); }, ms))
        return false;
    downloadButton->click();
    return true;
}

bool UpdateFixture::waitFrames(int count, int ms)
{
    return QTest::qWaitFor([&] { return device.frameCount() >= count; }, ms);
}

HostFrame UpdateFixture::nextFrame(int from, int ms)
{
    if (!QTest::qWaitFor([&] { return device.frames().size() > from; }, ms))
        return HostFrame();
    return device.frames().at(from);
}

bool UpdateFixture::settle(int ms)
{
    const int before = reads;
    return QTest::qWaitFor([&] { return reads > before && device.hostUnread() == 0; }, ms);
}

bool UpdateFixture::sendRawSettled(const QByteArray &wire)
{
    device.sendRaw(wire);
    return settle();
}

bool UpdateFixture::reach(int target, qint64 fileSize)
{
    if (!waitFrames(1) || device.frames().constLast().type() != typeByte(MessageType::findRequest))
        return false;
    if (target >= int(Updater::State::stateVersion)) {
        const int n = int(device.frames().size());
        device.sendReply(MessageType::findReply);
        if (nextFrame(n).type() != typeByte(MessageType::versionRequest))
            return false;
    }
    if (target >= int(Updater::State::stateReady)) {
        device.sendReply(MessageType::versionReply);
        if (!QTest::qWaitFor([this] { return state() == int(Updater::State::stateReady); },
                             kWaitMs))
            return false;
    }
    if (target >= int(Updater::State::stateStart)) {
        const int n = int(device.frames().size());
        downloadButton->click();
        if (nextFrame(n).type() != typeByte(MessageType::startRequest))
            return false;
    }
    if (target >= int(Updater::State::stateData)) {
        const int n = int(device.frames().size());
        device.ask(0);
        if (nextFrame(n).type() != typeByte(MessageType::dataPacket))
            return false;
    }
    if (target >= int(Updater::State::stateEnd)) {
        const int n = int(device.frames().size());
        device.ask(fileSize);
        if (nextFrame(n).type() != typeByte(MessageType::endRequest))
            return false;
    }
    return state() == target;
}

QString UpdateFixture::status() const
{
    return statusLabel->text();
}

int UpdateFixture::progress() const
{
    return bar->value();
}

bool UpdateFixture::downloadEnabled() const
{
    return downloadButton->isEnabled();
}

bool UpdateFixture::fileEnabled() const
{
    return fileButton->isEnabled();
}
