#include "devicetile.h"

#include "portlabel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int kIconPx = 16;
constexpr int kMargin = 6;
constexpr int kPercentMax = 100;
constexpr double kMsPerSecond = 1000.0;
constexpr int kSecondsPerMinute = 60;

QString colourOf(DeviceTile::State state)
{
    switch (state) {
    case DeviceTile::State::waiting:
        return QStringLiteral("#e4e4e4");
    case DeviceTile::State::finding:
        return QStringLiteral("#fdf1c8");
    case DeviceTile::State::updating:
        return QStringLiteral("#d3e5fb");
    case DeviceTile::State::updated:
        return QStringLiteral("#cdeccf");
    case DeviceTile::State::failed:
        return QStringLiteral("#f8c9c4");
    case DeviceTile::State::stopped:
        return QStringLiteral("#ecdcc0");
    }
    return QString();
}

QStyle::StandardPixmap iconOf(DeviceTile::State state)
{
    switch (state) {
    case DeviceTile::State::waiting:
        return QStyle::SP_MediaPause;
    case DeviceTile::State::finding:
        return QStyle::SP_BrowserReload;
    case DeviceTile::State::updating:
        return QStyle::SP_ArrowDown;
    case DeviceTile::State::updated:
        return QStyle::SP_DialogApplyButton;
    case DeviceTile::State::failed:
        return QStyle::SP_MessageBoxCritical;
    case DeviceTile::State::stopped:
        return QStyle::SP_MediaStop;
    }
    return QStyle::SP_MediaPause;
}

QString clockText(double seconds)
{
    const int whole = int(seconds);
    return QStringLiteral("%1:%2")
        .arg(whole / kSecondsPerMinute)
        .arg(whole % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
}

} // namespace

DeviceTile::DeviceTile(const QString &port, const QString &uniquePart, QWidget *parent)
    : QFrame(parent), portPath(port), icon(new QLabel), name(new QLabel(portShortName(port))),
      unique(new QLabel(uniquePart)), stateLabel(new QLabel), versionLabel(new QLabel),
      elapsedLabel(new QLabel), bar(new QProgressBar), messageLabel(new QLabel)
{
    setFixedSize(kWidth, kHeight);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setToolTip(port);
    name->setObjectName(QStringLiteral("name"));
    unique->setObjectName(QStringLiteral("unique"));
    stateLabel->setObjectName(QStringLiteral("state"));
    versionLabel->setObjectName(QStringLiteral("version"));
    elapsedLabel->setObjectName(QStringLiteral("elapsed"));
    messageLabel->setObjectName(QStringLiteral("message"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    stateLabel->setFont(bold);
    bar->setRange(0, kPercentMax);
    bar->setFormat(QStringLiteral("%p %"));
    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    messageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(name);
    top->addStretch();
    top->addWidget(elapsedLabel);
    auto *middle = new QHBoxLayout;
    middle->addWidget(stateLabel);
    middle->addStretch();
    middle->addWidget(versionLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addWidget(unique);
    layout->addLayout(middle);
    layout->addWidget(bar);
    layout->addWidget(messageLabel, 1);
    refresh();
}

QString DeviceTile::stateWord(State state)
{
    switch (state) {
    case State::waiting:
        return tr("Ready for the next board");
    case State::finding:
        return tr("Finding the device");
    case State::updating:
        return tr("Updating");
    case State::updated:
        return tr("Updated");
    case State::failed:
        return tr("Failed");
    case State::stopped:
        return tr("Stopped");
    }
    return QString();
}

void DeviceTile::begin()
{
    current = State::finding;
    percent = 0;
    version.clear();
    message.clear();
    finalSeconds = -1;
    clock.start();
}

void DeviceTile::found(const QByteArray &versionHex)
{
    version = QString::fromLatin1(versionHex);
    current = State::updating;
}

void DeviceTile::progress(int value)
{
    percent = value;
    if (current == State::finding)
        current = State::updating;
}

void DeviceTile::finish(const PortReport &report, const QString &note)
{
    result = report.result;
    finalSeconds = report.seconds;
    if (report.ok()) {
        percent = kPercentMax;
        message = note;
        current = State::updated;
        return;
    }
    // The port is on the tile already: the reason alone, in plain words.
    QString reason = report.message;
    if (reason.startsWith(portPath + QStringLiteral(": ")))
        reason = reason.mid(portPath.size() + 2);
    message = note.isEmpty() ? reason : reason + QLatin1Char('\n') + note;
    current = report.result == PortReport::Result::stopped ? State::stopped : State::failed;
}

void DeviceTile::gone()
{
    if (current == State::failed && result == PortReport::Result::lost)
        return;
    current = State::waiting;
    percent = 0;
    version.clear();
    message.clear();
    finalSeconds = -1;
}

void DeviceTile::leftAlone()
{
    message = tr("Left alone: the same board restarting.");
}

void DeviceTile::refresh()
{
    if (!styled || shownState != current) {
        styled = true;
        shownState = current;
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(colourOf(current)));
        palette.setColor(QPalette::WindowText, Qt::black);
        setPalette(palette);
        icon->setPixmap(style()->standardIcon(iconOf(current)).pixmap(kIconPx, kIconPx));
        stateLabel->setText(stateWord(current));
    }
    versionLabel->setText(version.isEmpty() ? QString() : tr("version %1").arg(version));
    messageLabel->setText(message);
    messageLabel->setToolTip(message);
    if (finalSeconds >= 0)
        elapsedLabel->setText(clockText(finalSeconds));
    else if (isActive())
        elapsedLabel->setText(clockText(clock.elapsed() / kMsPerSecond));
    else
        elapsedLabel->clear();
    // Last: QProgressBar repaints at once when its value moves, and the
    // labels changed above are then painted with it in one go.
    bar->setValue(percent);
    bar->setVisible(current != State::waiting);
}
