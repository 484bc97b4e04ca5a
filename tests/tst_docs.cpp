// The user's pages as a reader follows them: README.md and docs/*.md, every
// relative link and image leading to a file of the source tree and every
// anchor to a heading of its page, each page reachable from the README, and
// the README kept to a page. Links out of the tree (https:) are not followed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

constexpr int kReadmeMaxLines = 250; // what a newcomer reads in five minutes

const QString kSourceDir = QStringLiteral(VORBY_SOURCE_DIR);

// A Markdown page's lines outside fenced code blocks, with inline code
// spans blanked: a link or a heading inside code is an example, not one.
QStringList proseLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    static const QRegularExpression codeSpan(QStringLiteral("`[^`]*`"));
    QStringList lines;
    bool fenced = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("```"))) {
            fenced = !fenced;
            continue;
        }
        lines << (fenced ? QString() : QString(line).replace(codeSpan, QStringLiteral("code")));
    }
    return lines;
}

// The anchors of a page's headings as the hosting sites make them: lower
// case, punctuation dropped, spaces as hyphens, a repeated one numbered.
QSet<QString> anchors(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    static const QRegularExpression heading(QStringLiteral("^#{1,6}\\s+(.+?)\\s*#*\\s*$"));
    static const QRegularExpression dropped(QStringLiteral("[^\\w\\- ]"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    QSet<QString> found;
    bool fenced = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("```")))
            fenced = !fenced;
        const QRegularExpressionMatch m = heading.match(line);
        if (fenced || !m.hasMatch())
            continue;
        const QString slug =
            m.captured(1).toLower().remove(dropped).replace(QLatin1Char(' '), QLatin1Char('-'));
        QString anchor = slug;
        for (int n = 1; found.contains(anchor); ++n)
            anchor = slug + QLatin1Char('-') + QString::number(n);
        found.insert(anchor);
    }
    return found;
}

// The targets of a page's inline links and images, and of its reference
// definitions, without a title.
QStringList linkTargets(const QString &path)
{
    static const QRegularExpression inlineLink(
        QStringLiteral("!?\\[[^\\]]*\\]\\(\\s*<?([^)\\s>]+)>?(?:\\s+\"[^\"]*\")?\\s*\\)"));
    static const QRegularExpression definition(QStringLiteral("^\\s{0,3}\\[[^\\]]+\\]:\\s*(\\S+)"));
    QStringList targets;
    const QStringList lines = proseLines(path);
    // A link's text may wrap onto the next line: look at each line with the one after it.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString pair = lines.at(i) + QLatin1Char(' ') + lines.value(i + 1);
        for (auto it = inlineLink.globalMatch(pair); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedStart() < lines.at(i).size())
                targets << m.captured(1);
        }
        const QRegularExpressionMatch m = definition.match(lines.at(i));
        if (m.hasMatch())
            targets << m.captured(1);
    }
    return targets;
}

QStringList pages()
{
    QStringList found{QStringLiteral("README.md")};
    const QDir docs(kSourceDir + QStringLiteral("/docs"));
    for (const QString &name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        found << QStringLiteral("docs/") + name;
    return found;
}

} // namespace

class TestDocs : public QObject
{
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void everyPageLinked();
    void readmeShort();
};

void TestDocs::links_data()
{
    QTest::addColumn<QString>("page"); // relative to the source tree
    for (const QString &page : pages())
        QTest::newRow(qPrintable(page)) << page;
}

// Each relative link leads to a file or folder of the tree, and its anchor,
// if any, to a heading of that page.
void TestDocs::links()
{
    QFETCH(QString, page);

    const QFileInfo pageInfo(kSourceDir + QLatin1Char('/') + page);
    QVERIFY2(pageInfo.isFile(), qPrintable(pageInfo.filePath()));
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QStringList targets = linkTargets(pageInfo.filePath());
    for (const QString &target : targets) {
        if (scheme.match(target).hasMatch())
            continue;
        const qsizetype hash = target.indexOf(QLatin1Char('#'));
        const QString file = target.left(hash);
        const QString anchor = hash < 0 ? QString() : target.mid(hash + 1);
        const QString resolved =
            file.isEmpty() ? pageInfo.filePath() : QDir::cleanPath(pageInfo.dir().filePath(file));
        const QString where = page + QStringLiteral(": ") + target;
        QVERIFY2(resolved.startsWith(kSourceDir + QLatin1Char('/')),
                 qPrintable(where + QStringLiteral(" leads out of the source tree")));
        QVERIFY2(QFileInfo::exists(resolved), qPrintable(where + QStringLiteral(": no such file")));
        if (!anchor.isEmpty())
            QVERIFY2(anchors(resolved).contains(anchor),
                     qPrintable(where + QStringLiteral(": no such heading")));
    }
}

// No page of docs/ is left for a reader to stumble on: the README links each.
void TestDocs::everyPageLinked()
{
    QSet<QString> linked;
    for (const QString &target : linkTargets(kSourceDir + QStringLiteral("/README.md")))
        linked.insert(target.section(QLatin1Char('#'), 0, 0));
    for (const QString &page : pages().mid(1))
        QVERIFY2(linked.contains(page), qPrintable(page + QStringLiteral(" is not in README.md")));
}

void TestDocs::readmeShort()
{
    QFile readme(kSourceDir + QStringLiteral("/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const qsizetype lines = readme.readAll().count('\n');
    QVERIFY2(
        lines <= kReadmeMaxLines,
        qPrintable(QStringLiteral("README.md has %1 lines; move the details to docs/").arg(lines)));
}

QTEST_GUILESS_MAIN(TestDocs)
#include "tst_docs.moc"
