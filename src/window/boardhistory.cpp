/*
 * Builds a modeless-or-modal-agnostic dialog in one pass: the constructor asks the station for the
 * board and its finished runs, then fills a table with the runs and a list with the board's
 * events. No signal of the station is connected, so an open dialog doesn't follow later runs; a
 * new one has to be built for that.
 */
#include "boardhistory.h"

#include "plaintooltip.h"
#include "portreport.h"
#include "runmessages.h"
#include "station.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 480;
const auto kStepFormat = QStringLiteral("HH:mm:ss.zzz");

// The order is that of the header labels and of each row's cells, which are matched by position: a
// new column goes into all three, before columnCount.
enum Column
{
    timeColumn,
    resultColumn,
    messageColumn,
    versionColumn,
    shaColumn,
    secondsColumn,
    columnCount
};

} // namespace

BoardHistory::BoardHistory(const Station &station, const QString &port, QWidget *parent)
    : QDialog(parent)
{
    const Station::Board board = station.board(port);
    const QList<PortReport> runs = station.history(port);
    setWindowTitle(tr("%1: this session").arg(board.label.isEmpty() ? port : board.label));
    resize(kWidth, kHeight);

    // Created without a parent, like the list and the buttons: adding them to the dialog's layout
    // makes the dialog their owner.
    auto *table = new QTableWidget(int(runs.size()), columnCount);
    table->setObjectName(QStringLiteral("runs"));
    table->setHorizontalHeaderLabels(
        {tr("Time"), tr("Result"), tr("Message"), tr("Version"), tr("SHA-256"), tr("Seconds")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(messageColumn, QHeaderView::Stretch);
    for (int row = 0; row < runs.size(); ++row) {
        const PortReport &r = runs.at(row);
        // Seconds keep one decimal, so 12.34 shows as 12.3.
        const QStringList cells{RunMessages::clock(r.endedAt),
                                PortReport::resultName(r.result),
                                r.line(),
                                QString::fromLatin1(r.version),
                                QString::fromLatin1(r.sha256),
                                QString::number(r.seconds, 'f', 1)};
        for (int column = 0; column < columnCount; ++column) {
            auto *cell = new QTableWidgetItem(cells.at(column));
            // A column too narrow for its text cuts it, a hash above all; the tooltip still gives
            // it.
            cell->setToolTip(plainToolTip(cells.at(column)));
            table->setItem(row, column, cell);
        }
    }

    auto *steps = new QListWidget;
    steps->setObjectName(QStringLiteral("events"));
    for (const Station::Event &event : board.events)
        steps->addItem(event.at.toLocalTime().toString(kStepFormat) + QStringLiteral("  ") +
                       event.what);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // Close has the reject role, so the box emits rejected, not accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(runs.isEmpty()     ? tr("No result yet.")
                                 : runs.size() == 1 ? tr("1 run:")
                                                    : tr("%1 runs:").arg(runs.size())));
    // Spare height is shared 2 to 1 between the runs and the steps.
    layout->addWidget(table, 2);
    layout->addWidget(new QLabel(tr("The last run, step by step:")));
    layout->addWidget(steps, 1);
    layout->addWidget(buttons);
}
