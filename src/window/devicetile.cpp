#include "devicetile.h"

#include "portlabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kIconPx = 16;
constexpr int kMargin = 4;
constexpr int kRowSpacing = 1;
constexpr int kBarHeight = 6; // thin: the percentage is written beside the state
constexpr int kPercentMax = 100;
constexpr double kMsPerSecond = 1000.0;
constexpr int kSecondsPerMinute = 60;
constexpr int kLongestClockS = 99 * kSecondsPerMinute + 59; // the widest a tile makes room for

QString colourOf(DeviceTile::State state)
{
    switch (state) {
    case DeviceTile::State::waiting:
    case DeviceTile::State::unplugged:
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
    case DeviceTile::State::answeredAgain:
        return QStringLiteral("#ffb347");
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
    case DeviceTile::State::answeredAgain:
        return QStyle::SP_MessageBoxWarning;
    case DeviceTile::State::unplugged:
        return QStyle::SP_DriveHDIcon;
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
    : QFrame(parent), portPath(port), icon(new QLabel), name(new QLabel),
      unique(new QLabel(uniquePart)), stateLabel(new QLabel), percentLabel(new QLabel),
      elapsedLabel(new QLabel), bar(new QProgressBar), messageLabel(new QLabel)
{
    resize(kWidth, kHeight);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    name->setObjectName(QStringLiteral("name"));
    unique->setObjectName(QStringLiteral("unique"));
    stateLabel->setObjectName(QStringLiteral("state"));
    percentLabel->setObjectName(QStringLiteral("percent"));
    elapsedLabel->setObjectName(QStringLiteral("elapsed"));
    messageLabel->setObjectName(QStringLiteral("message"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    stateLabel->setFont(bold);
    bar->setRange(0, kPercentMax);
    bar->setTextVisible(false);
    bar->setFixedHeight(kBarHeight);
    // One line, cut to the tile's width; the whole reason is in the tooltip.
    messageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Each row keeps its height when empty, and each word its widest: the
    // smallest tile is known at once, whatever it will show.
    for (QLabel *row : {unique, messageLabel})
        row->setMinimumHeight(row->fontMetrics().height());
    int widestWord = 0;
    for (int s = 0; s <= int(State::unplugged); ++s)
        widestWord =
            std::max(widestWord, stateLabel->fontMetrics().horizontalAdvance(stateWord(State(s))));
    stateLabel->setMinimumWidth(widestWord);
    percentLabel->setMinimumWidth(
        percentLabel->fontMetrics().horizontalAdvance(QStringLiteral("%1 %").arg(kPercentMax)));
    elapsedLabel->setMinimumWidth(
        elapsedLabel->fontMetrics().horizontalAdvance(clockText(kLongestClockS)));

    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(name);
    top->addStretch();
    top->addWidget(elapsedLabel);
    auto *middle = new QHBoxLayout;
    middle->addWidget(stateLabel);
    middle->addStretch();
    middle->addWidget(percentLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kRowSpacing);
    layout->addLayout(top);
    layout->addWidget(unique);
    layout->addLayout(middle);
    layout->addWidget(bar);
    layout->addWidget(messageLabel);
    layout->addStretch();
    showName();
    refresh();
}

QString DeviceTile::stateWord(State state)
{
    switch (state) {
    case State::waiting:
        return tr("Ready");
    case State::finding:
        return tr("Finding");
    case State::updating:
        return tr("Updating");
    case State::updated:
        return tr("Updated");
    case State::failed:
        return tr("Failed");
    case State::stopped:
        return tr("Stopped");
    case State::answeredAgain:
        return tr("Answered again");
    case State::unplugged:
        return tr("Unplugged");
    }
    return QString();
}

// A device node is looked up while the port is there: once the path leads
// nowhere, the name it had stays readable.
void DeviceTile::showName()
{
    const QString shown = portShortName(portPath);
    if (name->text().isEmpty() || !shown.isEmpty())
        name->setText(shown);
}

void DeviceTile::clear()
{
    percent = 0;
    version.clear();
    message.clear();
    finalSeconds = -1;
}

void DeviceTile::setUniquePart(const QString &uniquePart)
{
    unique->setText(uniquePart);
}

void DeviceTile::reuse(const QString &port, const QString &uniquePart)
{
    portPath = port;
    name->clear();
    unique->setText(uniquePart);
    pathGone = false;
    current = State::waiting;
    clear();
    showName();
}

void DeviceTile::begin()
{
    pathGone = false;
    current = State::finding;
    clear();
    showName();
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
    message = note.isEmpty() ? reason : reason + QLatin1Char(' ') + note;
    current = report.result == PortReport::Result::stopped ? State::stopped : State::failed;
}

void DeviceTile::ready()
{
    // A failure stays in view until the next board begins: the port being
    // quiet says the board was taken away, not that anyone saw why it failed.
    if (current == State::failed || current == State::stopped)
        return;
    current = State::waiting;
    clear();
}

void DeviceTile::gone()
{
    pathGone = true;
    if (current == State::failed && result == PortReport::Result::lost)
        return;
    current = State::unplugged;
    clear();
}

void DeviceTile::answeredAgain(int settleMs)
{
    current = State::answeredAgain;
    message = tr("Answered again within %1 s: the same board restarting? Remove it and wait for "
                 "Ready before the next.")
                  .arg(double(settleMs) / kMsPerSecond);
}

void DeviceTile::mouseReleaseEvent(QMouseEvent *event)
{
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(portPath);
}

void DeviceTile::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    refresh();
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
    QStringList tip{portPath};
    if (!version.isEmpty())
        tip << tr("version %1").arg(version);
    if (!message.isEmpty())
        tip << message;
    setToolTip(tip.join(QLatin1Char('\n')));
    const int room = width() - 2 * (kMargin + frameWidth());
    messageLabel->setText(
        messageLabel->fontMetrics().elidedText(message, Qt::ElideRight, std::max(0, room)));
    percentLabel->setText(isActive() ? tr("%1 %").arg(percent) : QString());
    if (finalSeconds >= 0)
        elapsedLabel->setText(clockText(finalSeconds));
    else if (isActive())
        elapsedLabel->setText(clockText(clock.elapsed() / kMsPerSecond));
    else
        elapsedLabel->clear();
    // Last: QProgressBar repaints at once when its value moves, and the
    // labels changed above are then painted with it in one go.
    bar->setValue(percent);
}
