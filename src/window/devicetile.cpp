#include "devicetile.h"

#include "portlabel.h"
#include "runmessages.h"
#include "tilebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kIconPx = 16;
constexpr int kMargin = 4;
constexpr int kRowSpacing = 1;
constexpr int kBarHeight = 6; // thin: the percentage is written beside the state
constexpr int kPercentMax = 100;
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
      elapsedLabel(new QLabel), bar(new TileBar), messageLabel(new QLabel)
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
    // The two that change while a board updates have a fixed size: their
    // new text lays nothing out again.
    percentLabel->setFixedSize(
        percentLabel->fontMetrics().horizontalAdvance(QStringLiteral("%1 %").arg(kPercentMax)),
        percentLabel->fontMetrics().height());
    elapsedLabel->setFixedSize(
        elapsedLabel->fontMetrics().horizontalAdvance(clockText(kLongestClockS)),
        elapsedLabel->fontMetrics().height());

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

void DeviceTile::setUniquePart(const QString &uniquePart)
{
    unique->setText(uniquePart);
}

void DeviceTile::reuse(const QString &port, const QString &uniquePart)
{
    portPath = port;
    name->clear();
    unique->setText(uniquePart);
    current = State::waiting;
    runs = 0;
    percent = 0;
    version.clear();
    message.clear();
    seconds = -1;
    showName();
}

DeviceTile::State DeviceTile::stateOf(const Station::Board &board)
{
    const auto result = [&board] {
        if (board.last.ok())
            return State::updated;
        return board.last.result == PortReport::Result::stopped ? State::stopped : State::failed;
    };
    switch (board.state) {
    case Station::BoardState::finding:
        return State::finding;
    case Station::BoardState::updating:
        return State::updating;
    case Station::BoardState::finished:
    case Station::BoardState::held: // no board is started: the last result stands
        return result();
    case Station::BoardState::leftAlone:
        return State::answeredAgain;
    case Station::BoardState::ready:
        return board.hasResult && !board.last.ok() ? result() : State::waiting;
    case Station::BoardState::gone:
        return board.hasResult && board.last.result == PortReport::Result::lost ? State::failed
                                                                                : State::unplugged;
    }
    return State::waiting;
}

void DeviceTile::showBoard(const Station::Board &board)
{
    if (board.port != portPath)
        return;
    current = stateOf(board);
    // A board plugged back in may be on another tty.
    if (board.runs != runs) {
        runs = board.runs;
        showName();
    }
    const bool idle = current == State::waiting || current == State::unplugged;
    percent = idle ? 0 : board.percent;
    version = idle ? QString() : QString::fromLatin1(board.version);
    seconds = idle ? -1 : board.seconds;
    // The port is on the tile already: the reason alone, in plain words.
    const QString prefix = board.label + QStringLiteral(": ");
    QString reason = current == State::answeredAgain ? board.message : board.last.message;
    if (reason.startsWith(prefix))
        reason = reason.mid(prefix.size());
    const QString note = board.hasResult && board.last.notLogged && !idle && !isActive()
                             ? RunMessages::notLogged()
                             : QString();
    switch (current) {
    case State::failed:
    case State::stopped:
    case State::answeredAgain:
        message = note.isEmpty() ? reason : reason + QLatin1Char(' ') + note;
        break;
    case State::updated:
        message = note;
        break;
    default:
        message.clear();
        break;
    }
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
    const QString tipText = tip.join(QLatin1Char('\n'));
    if (tipText != toolTip())
        setToolTip(tipText);
    const int room = width() - 2 * (kMargin + frameWidth());
    messageLabel->setText(
        messageLabel->fontMetrics().elidedText(message, Qt::ElideRight, std::max(0, room)));
    percentLabel->setText(isActive() ? tr("%1 %").arg(percent) : QString());
    if (seconds >= 0)
        elapsedLabel->setText(clockText(seconds));
    else
        elapsedLabel->clear();
    // QProgressBar repaints at once when its value moves: each tile would
    // paint, and the window flush, on its own. Its update waits, as the
    // labels' do, for the window's next paint, which paints every tile with
    // news in one go.
    bar->setUpdatesEnabled(false);
    bar->setValue(percent);
    bar->setUpdatesEnabled(true);
}
