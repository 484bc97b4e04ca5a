#include "devicetile.h"

#include "plaintooltip.h"
#include "runmessages.h"
#include "tilebar.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

constexpr int kIconPx = 16;
constexpr int kMargin = 4;
constexpr int kRowSpacing = 1;
constexpr int kBarHeight = 6; // thin: the percentage is written beside the state
constexpr int kPercentMax = 100;
constexpr int kLongestClockS = 99 * 60 + 59;
constexpr double kNameScale = 1.5;   // the socket's name, against the tile's type
constexpr double kStateScale = 1.25; // the state's word
constexpr int kElideSteps = 4;       // words too long for their room lose a quarter line a try

QStyle::StandardPixmap iconOf(LineView::State state)
{
    switch (state) {
    case LineView::State::empty:
        return QStyle::SP_MediaPause;
    case LineView::State::waiting:
        return QStyle::SP_BrowserReload;
    case LineView::State::updating:
        return QStyle::SP_ArrowDown;
    case LineView::State::updated:
        return QStyle::SP_DialogApplyButton;
    case LineView::State::failed:
        return QStyle::SP_MessageBoxCritical;
    case LineView::State::stopped:
        return QStyle::SP_MediaStop;
    case LineView::State::leftAlone:
    case LineView::State::held:
        return QStyle::SP_MessageBoxWarning;
    case LineView::State::unplugged:
        return QStyle::SP_DriveHDIcon;
    }
    return QStyle::SP_MediaPause;
}

// The widest a running clock gets that the tile makes room for.
QString longestClock()
{
    return RunMessages::runTime(kLongestClockS);
}

} // namespace

DeviceTile::DeviceTile(const QString &port, const QString &uniquePart, QWidget *parent)
    : QFrame(parent), portPath(port), uniqueFromWindow(uniquePart), icon(new QLabel),
      name(new QLabel), unique(new QLabel(uniquePart)), node(new QLabel), stateLabel(new QLabel),
      percentLabel(new QLabel), versionLabel(new QLabel), elapsedLabel(new QLabel),
      bar(new TileBar), messageLabel(new QLabel)
{
    resize(kWidth, kHeight);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    name->setObjectName(QStringLiteral("name"));
    unique->setObjectName(QStringLiteral("unique"));
    node->setObjectName(QStringLiteral("node"));
    stateLabel->setObjectName(QStringLiteral("state"));
    percentLabel->setObjectName(QStringLiteral("percent"));
    versionLabel->setObjectName(QStringLiteral("version"));
    elapsedLabel->setObjectName(QStringLiteral("elapsed"));
    messageLabel->setObjectName(QStringLiteral("message"));
    // Names and words are the station's plain text, never markup.
    for (QLabel *label : {icon, name, unique, node, stateLabel, percentLabel, versionLabel,
                          elapsedLabel, messageLabel})
        label->setTextFormat(Qt::PlainText);
    bar->setRange(0, kPercentMax);
    bar->setTextVisible(false);
    bar->setFixedHeight(kBarHeight);
    // The title is cut to the tile's width (whole in the tooltip); the
    // words wrap in the room below, in full where there is room.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The tty is a detail: it gives way to what tells the adapter apart.
    node->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    node->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    messageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // The title and the words are cut again whenever their room changes.
    name->installEventFilter(this);
    messageLabel->installEventFilter(this);

    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(name, 1);
    top->addWidget(elapsedLabel);
    auto *detail = new QHBoxLayout;
    detail->addWidget(unique);
    detail->addWidget(node, 1);
    auto *middle = new QHBoxLayout;
    middle->addWidget(stateLabel);
    middle->addStretch();
    middle->addWidget(versionLabel);
    middle->addWidget(percentLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kRowSpacing);
    layout->addLayout(top);
    layout->addLayout(detail);
    layout->addLayout(middle);
    layout->addWidget(bar);
    layout->addWidget(messageLabel, 1);
    row.port = port;
    scaleType();
    showUnique(uniquePart);
    refresh();
}

// Type in proportion to the tile: a few boards on a large screen read
// across the room; the smallest tile keeps the base size.
void DeviceTile::scaleType()
{
    const double now =
        std::max(1.0, std::min(double(width()) / kWidth, double(height()) / kHeight));
    if (now == scale)
        return;
    scale = now;
    const QFont base = QWidget::font();
    const auto sized = [&base](double factor, bool bold) {
        QFont f = base;
        if (base.pointSizeF() > 0)
            f.setPointSizeF(base.pointSizeF() * factor);
        else
            f.setPixelSize(qRound(base.pixelSize() * factor));
        f.setBold(bold);
        return f;
    };
    for (QLabel *label : {unique, node, percentLabel, versionLabel, elapsedLabel, messageLabel})
        label->setFont(sized(scale, false));
    // The title and the state stand out the more the larger the tile: the
    // smallest keeps every row in the base size.
    titleFont = sized(scale * std::min(kNameScale, scale), true);
    name->setFont(titleFont);
    // Its height stays that of the largest type, whatever a long name
    // takes off its size.
    name->setFixedHeight(name->fontMetrics().height());
    stateLabel->setFont(sized(scale * std::min(kStateScale, scale), true));
    wordsRoom = QSize(); // the words are measured again in the new type
    const int icons = int(kIconPx * scale);
    icon->setFixedSize(icons, icons);
    styled = false;
    // Each row keeps its height when empty, and each word its widest: the
    // smallest tile is known at once, whatever it will show.
    for (QLabel *label : {unique, messageLabel})
        label->setMinimumHeight(label->fontMetrics().height());
    int widestWord = 0;
    for (const LineView::State s : LineView::kStates)
        widestWord = std::max(widestWord,
                              stateLabel->fontMetrics().horizontalAdvance(LineView::stateWord(s)));
    stateLabel->setMinimumWidth(widestWord);
    // The two that change while a board updates have a fixed size: their
    // new text lays nothing out again.
    percentLabel->setFixedSize(
        percentLabel->fontMetrics().horizontalAdvance(QStringLiteral("%1 %").arg(kPercentMax)),
        percentLabel->fontMetrics().height());
    elapsedLabel->setFixedSize(elapsedLabel->fontMetrics().horizontalAdvance(longestClock()),
                               elapsedLabel->fontMetrics().height());
}

void DeviceTile::setUniquePart(const QString &uniquePart)
{
    uniqueFromWindow = uniquePart;
    showUnique(row.serial.isEmpty() ? uniquePart : row.serial);
}

// What tells the adapter apart is shown whole: the tile is never narrower.
void DeviceTile::showUnique(const QString &text)
{
    unique->setText(text);
    unique->setMinimumWidth(unique->fontMetrics().horizontalAdvance(text));
}

void DeviceTile::reuse(const QString &port, const QString &uniquePart)
{
    portPath = port;
    row = LineView::Row();
    row.port = port;
    setUniquePart(uniquePart);
}

void DeviceTile::showRow(const LineView::Row &shown)
{
    if (shown.port != portPath)
        return;
    row = shown;
}

// The socket's name in the largest type up to the tile's that fits its
// room, down to the base size; cut in the middle only past that.
void DeviceTile::showTitle()
{
    const QString title = row.name.isEmpty() ? portPath : row.name;
    const int room = std::max(0, name->width());
    QFont font = titleFont;
    const int wide = QFontMetrics(font).horizontalAdvance(title);
    if (wide > room && font.pointSizeF() > 0) {
        const double fit = font.pointSizeF() * room / wide;
        font.setPointSizeF(std::max(fit, QWidget::font().pointSizeF()));
    }
    if (font != name->font())
        name->setFont(font);
    const QString cut = name->fontMetrics().elidedText(title, Qt::ElideMiddle, room);
    if (cut != name->text())
        name->setText(cut);
}

// The words, wrapped, in the whole lines the room holds: where they do not
// all fit, they end with an ellipsis (the tooltip has them whole).
void DeviceTile::showWords()
{
    // Measured again only when the words or their room changed.
    if (row.words == wordsShown && messageLabel->size() == wordsRoom)
        return;
    wordsShown = row.words;
    wordsRoom = messageLabel->size();
    const QFontMetrics metrics = messageLabel->fontMetrics();
    const int width = std::max(1, messageLabel->width());
    const int lines = std::max(1, messageLabel->height() / metrics.lineSpacing());
    const auto fits = [&](const QString &text) {
        return metrics.boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, text).height() <=
               lines * metrics.lineSpacing();
    };
    QString shown = row.words;
    for (int room = width * lines; !fits(shown) && room > 0; room -= width / kElideSteps)
        shown = metrics.elidedText(row.words, Qt::ElideRight, room);
    if (shown != messageLabel->text())
        messageLabel->setText(shown);
}

bool DeviceTile::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == name && event->type() == QEvent::Resize)
        showTitle();
    if (watched == messageLabel && event->type() == QEvent::Resize)
        showWords();
    return QFrame::eventFilter(watched, event);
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
    scaleType();
    refresh();
}

void DeviceTile::refresh()
{
    if (!styled || shownState != row.state) {
        styled = true;
        shownState = row.state;
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(LineView::colour(row.state)));
        palette.setColor(QPalette::WindowText, Qt::black);
        setPalette(palette);
        icon->setPixmap(style()->standardIcon(iconOf(row.state)).pixmap(icon->size()));
        stateLabel->setText(LineView::stateWord(row.state));
    }
    QStringList tip{row.name.isEmpty() ? portPath : row.name};
    if (!row.name.isEmpty() && row.name != portPath)
        tip << portPath;
    if (!row.versionBefore.isEmpty())
        tip << tr("version %1 before the update").arg(row.versionBefore);
    if (!row.words.isEmpty())
        tip << row.words;
    const QString tipText = plainToolTip(tip.join(QLatin1Char('\n')));
    if (tipText != toolTip())
        setToolTip(tipText);
    showTitle();
    if (!row.serial.isEmpty() && unique->text() != row.serial)
        showUnique(row.serial);
    if (node->text() != row.node)
        node->setText(row.node);
    showWords();
    percentLabel->setText(row.state == LineView::State::updating ? tr("%1 %").arg(row.percent)
                                                                 : QString());
    versionLabel->setText(row.versionBefore.isEmpty() ? QString()
                                                      : tr("v%1").arg(row.versionBefore));
    elapsedLabel->setText(row.time);
    // QProgressBar repaints at once when its value moves: each tile would
    // paint, and the window flush, on its own. Its update waits, as the
    // labels' do, for the window's next paint, which paints every tile with
    // news in one go.
    bar->setUpdatesEnabled(false);
    bar->setValue(row.percent);
    bar->setUpdatesEnabled(true);
}
