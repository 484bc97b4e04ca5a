// Signed images: minisign's own program makes the key pairs and the
// signatures at run time, and its verdict is held against the station's on
// the same files. Then the whole way with devices on pseudo-terminals: the
// command line as a process (what it sends, what it refuses, what it
// records), the station core with a file rewritten after its image was
// verified, and the station window.
#include "devicesim.h"
#include "eventwait.h"
#include "firmwareimage.h"
#include "imagesignature.h"
#include "messages.h"
#include "minisigner.h"
#include "portpath.h"
#include "snapshotloader.h"
#include "station.h"
#include "stationfixture.h"
#include "stationwindow.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using Refusal = ImageSignature::Refusal;

namespace {

constexpr int kImageSize = 9999;           // not whole packets: the signature is the file's
constexpr int kRunImageSize = 16 * 1024;   // long enough to rewrite the file mid-run
constexpr qint64 kRewriteAt = 4096;        // the device's offset when the file is rewritten
constexpr qint64 kSmallMemoryLimit = 1024; // the image stays on disk, hashed by block
const QString kComment = QStringLiteral("release 2.4.1 for board rev C");
const QByteArray kTrustedPrefix = QByteArrayLiteral("trusted comment: ");
constexpr int kTrustedLine = 2; // the trusted comment's line of a signature file

// How a row's signature is spoilt after minisign made it.
enum class Forgery
{
    none,             // as minisign wrote it
    imageChanged,     // a byte of the image changed after it was signed
    commentChanged,   // the trusted comment edited
    globalChanged,    // a byte of the global signature changed
    otherFile,        // the signature of another file
    otherKey,         // signed with key B; only key A is trusted
    keyIdSwapped,     // signed with key B, its key id rewritten to key A's
    algorithmSwapped, // the prehashed mark turned into the legacy one, or back
    truncated,        // the global signature's line missing
    extraLine,        // a fifth line after the global signature
    blankLinesAfter,  // blank lines after the global signature
    notBase64,        // the signature's line is not base64
    empty             // an empty file
};

// A file that cannot be opened reads as empty, the same as an empty one. makeSignature() notices
// either through its count of lines.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncation matters because a spoilt signature may be shorter than the one it replaces, and a
// leftover tail would bring the removed line back. Empty bytes succeed too (0 written, 0 wanted)
// and leave an empty file, which Forgery::empty relies on.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The bytes of base64 line, changed by edit, in base64 again.
QByteArray rebased(const QByteArray &line, const std::function<void(QByteArray &)> &edit)
{
    // The edit is made on the decoded bytes, so the line that comes out is still well-formed
    // base64. A forgery made this way therefore gets past parsing and has to be caught by the key
    // lookup or the cryptographic check.
    QByteArray bytes = QByteArray::fromBase64(line);
    edit(bytes);
    return bytes.toBase64();
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The image of file as a face takes it, kept on disk above memoryLimit.
std::shared_ptr<const ImageSnapshot> take(const QString &file,
                                          qint64 memoryLimit = ImageSnapshot::kMemoryLimit)
{
    // Declared before the loader so that it outlives it: the lambda below writes to this variable
    // by reference.
    std::shared_ptr<const ImageSnapshot> image;
    SnapshotLoader loader;
    loader.setMemoryLimit(memoryLimit);
    QObject::connect(&loader, &SnapshotLoader::ready, &loader,
                     [&image](std::shared_ptr<const ImageSnapshot> taken) { image = taken; });
    // A problem known at once ends the call here; otherwise the snapshot arrives later through
    // ready(). Null means that the file was refused or that the wait ran out, so callers must
    // check the result before using it.
    if (loader.load(file) != FirmwareFile::Problem::none ||
        !waitUntil([&image] { return image != nullptr; }))
        return nullptr;
    return image;
}

// text with printableText's escapes read back into bytes.
QByteArray unescaped(const QString &text)
{
    QByteArray bytes;
    QString run;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('\\')) {
            run += text.at(i);
            continue;
        }
        bytes += run.toUtf8();
        run.clear();
        const QChar kind = text.at(++i);
        if (kind == QLatin1Char('x')) {
            bytes += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            bytes += kind == QLatin1Char('n') ? '\n' : kind == QLatin1Char('t') ? '\t' : '\\';
        }
    }
    return bytes + run.toUtf8();
}

} // namespace

// Lets the two enums be columns of the data tables, which hold their values by meta-type for
// addColumn() and QFETCH.
Q_DECLARE_METATYPE(Forgery)
Q_DECLARE_METATYPE(ImageSignature::Refusal)

class TestSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void knownAnswers_data();
    void knownAnswers();
    void keys_data();
    void keys();
    void commentText_data();
    void commentText();
    void commentAsSigned();
    void imageOnDisk();
    void checksTheImageTaken_data();
    void checksTheImageTaken();
    void rewrittenAfterVerified_data();
    void rewrittenAfterVerified();
    void commandLine_data();
    void commandLine();
    void window_data();
    void window();

private:
    // The files a row's placeholders name.
    struct Names
    {
        QString file;      // <file>
        QString signature; // <sig>
        QString fileSha;   // <fileSha>
    };
    // text with its placeholders filled in: the keys' files (<a>, <b>, <x>),
    // keys A and X in base64 (<a64>, <x64>), their ids (<idA>, <idB>), the folder of the keys
    // (<dir>) and names; escaped for a regular expression when pattern.
    QString filled(QString text, bool pattern, const Names &names = {}) const;
    // Signs file with key A (or as forgery says) into signature.
    bool makeSignature(const QString &file, const QString &signature, bool legacy, Forgery forgery,
                       const QByteArray &comment = kComment.toUtf8());
    ImageSignature::Key trusted(const QString &base) const;

    QTemporaryDir keys_;
    QString keyA; // minisign key pairs: keyA.pub, keyA.key...
    QString keyB;
    QString keyX; // key A's file with another algorithm's bytes: x.pub
};

void TestSignature::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(Minisigner::installed(), "minisign is not installed (scripts/setup test installs it)");
    keyA = keys_.filePath(QStringLiteral("a"));
    keyB = keys_.filePath(QStringLiteral("b"));
    QVERIFY(Minisigner::makeKey(keyA));
    QVERIFY(Minisigner::makeKey(keyB));
    // Key A under another algorithm's mark: "ED", a signature's, not a key's.
    keyX = keys_.filePath(QStringLiteral("x"));
    QList<QByteArray> lines = readAll(keyA + QStringLiteral(".pub")).split('\n');
    QVERIFY(lines.size() > 1);
    lines[1] = rebased(lines.at(1), [](QByteArray &b) { b[1] = 'D'; });
    QVERIFY(writeAll(keyX + QStringLiteral(".pub"), lines.join('\n')));
}

QString TestSignature::filled(QString text, bool pattern, const Names &names) const
{
    const auto literal = [pattern](const QString &t) {
        return pattern ? QRegularExpression::escape(t) : t;
    };
    return text.replace(QStringLiteral("<a64>"), Minisigner::publicKey(keyA))
        .replace(QStringLiteral("<x64>"), literal(Minisigner::publicKey(keyX)))
        .replace(QStringLiteral("<x>"), literal(keyX))
        .replace(QStringLiteral("<a>"), literal(keyA))
        .replace(QStringLiteral("<b>"), literal(keyB))
        .replace(QStringLiteral("<idA>"), Minisigner::keyId(keyA))
        .replace(QStringLiteral("<idB>"), Minisigner::keyId(keyB))
        .replace(QStringLiteral("<dir>"), literal(keys_.path()))
        .replace(QStringLiteral("<sig>"), literal(names.signature))
        .replace(QStringLiteral("<file>"), literal(names.file))
        .replace(QStringLiteral("<fileSha>"), names.fileSha);
}

ImageSignature::Key TestSignature::trusted(const QString &base) const
{
    ImageSignature::Key key;
    QString why;
    if (!ImageSignature::readKey(base + QStringLiteral(".pub"), &key, &why))
        qWarning("%s", qPrintable(why));
    return key;
}

bool TestSignature::makeSignature(const QString &file, const QString &signature, bool legacy,
                                  Forgery forgery, const QByteArray &comment)
{
    if (forgery == Forgery::otherFile) {
        const QString other = file + QStringLiteral(".other");
        return writeImageFile(other, randomImage(kImageSize, 99)) &&
               Minisigner::sign(other, keyA, comment, legacy, signature);
    }
    const bool byB = forgery == Forgery::otherKey || forgery == Forgery::keyIdSwapped;
    if (!Minisigner::sign(file, byB ? keyB : keyA, comment, legacy, signature))
        return false;
    QList<QByteArray> lines = readAll(signature).split('\n');
    if (lines.size() < 4)
        return false;
    switch (forgery) {
    case Forgery::none:
    case Forgery::otherFile:
    case Forgery::otherKey:
        return true;
    case Forgery::imageChanged: {
        QByteArray bytes = readAll(file);
        bytes[kImageSize / 2] = char(bytes.at(kImageSize / 2) ^ 0x01);
        return writeAll(file, bytes);
    }
    case Forgery::commentChanged:
        lines[kTrustedLine] = kTrustedPrefix + "release 2.4.2 for board rev C";
        break;
    case Forgery::globalChanged:
        lines[3] = rebased(lines.at(3), [](QByteArray &b) { b[0] = char(b.at(0) ^ 0x01); });
        break;
    case Forgery::keyIdSwapped: {
        const QByteArray idA =
            QByteArray::fromBase64(Minisigner::publicKey(keyA).toLatin1()).mid(2, 8);
        lines[1] = rebased(lines.at(1), [&idA](QByteArray &b) { b.replace(2, 8, idA); });
        break;
    }
    case Forgery::algorithmSwapped:
        lines[1] = rebased(lines.at(1), [](QByteArray &b) { b[1] = b.at(1) == 'D' ? 'd' : 'D'; });
        break;
    case Forgery::truncated:
        lines = lines.mid(0, 3);
        break;
    case Forgery::extraLine:
        lines.insert(4, "untrusted comment: added after signing");
        break;
    case Forgery::blankLinesAfter:
        lines << ""
              << "";
        break;
    case Forgery::notBase64:
        lines[1] = "this is no signature";
        break;
    case Forgery::empty:
        lines.clear();
        break;
    }
    return writeAll(signature, lines.join('\n'));
}

void TestSignature::knownAnswers_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<Forgery>("forgery");
    QTest::addColumn<Refusal>("expected");
    for (const bool legacy : {false, true}) {
        const char *form = legacy ? "legacy" : "prehashed";
        const auto row = [form](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", form, name);
        };
        row("good") << legacy << Forgery::none << Refusal::none;
        row("image changed") << legacy << Forgery::imageChanged << Refusal::badSignature;
        row("trusted comment changed") << legacy << Forgery::commentChanged << Refusal::badGlobal;
        row("global signature changed") << legacy << Forgery::globalChanged << Refusal::badGlobal;
        row("another file's") << legacy << Forgery::otherFile << Refusal::badSignature;
        row("another key") << legacy << Forgery::otherKey << Refusal::unknownKey;
        row("another key under the trusted id")
            << legacy << Forgery::keyIdSwapped << Refusal::badSignature;
        row("form swapped") << legacy << Forgery::algorithmSwapped << Refusal::badSignature;
        row("truncated") << legacy << Forgery::truncated << Refusal::malformed;
        row("a fifth line") << legacy << Forgery::extraLine << Refusal::malformed;
        row("blank lines after") << legacy << Forgery::blankLinesAfter << Refusal::none;
        row("not base64") << legacy << Forgery::notBase64 << Refusal::malformed;
    }
    QTest::newRow("empty") << false << Forgery::empty << Refusal::malformed;
}

// libsodium's verdict through ImageSignature, and minisign's own, on the
// same files: they agree, row by row, but for a fifth line, which minisign
// ignores and a station refuses (nothing in it is signed).
void TestSignature::knownAnswers()
{
    QFETCH(bool, legacy);
    QFETCH(Forgery, forgery);
    QFETCH(Refusal, expected);
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fw.vyf"));
    const QString signature = ImageSignature::defaultPath(file);
    QVERIFY(writeImageFile(file, randomImage(kImageSize, 7)));
    QVERIFY(makeSignature(file, signature, legacy, forgery));
    const auto image = take(file);
    QVERIFY(image && image->inMemory());

    const ImageSignature::Verdict verdict =
        ImageSignature::check(*image, signature, {trusted(keyA)});
    QVERIFY2(verdict.refusal == expected, qPrintable(verdict.problem));
    QCOMPARE(verdict.problem.isEmpty(), verdict.ok());
    if (!verdict.ok())
        QVERIFY2(verdict.problem.contains(signature), qPrintable(verdict.problem));
    QCOMPARE(Minisigner::verifies(file, signature, keyA + QStringLiteral(".pub")),
             verdict.ok() || forgery == Forgery::extraLine);
    if (verdict.ok()) {
        QCOMPARE(verdict.signer.keyId, Minisigner::keyId(keyA));
        QCOMPARE(verdict.signer.trustedComment, kComment.toUtf8());
        QCOMPARE(verdict.prehashed, !legacy);
    } else {
        QVERIFY(verdict.signer.isEmpty());
    }
}

void TestSignature::keys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // a pattern; empty: it is key A
    QTest::newRow("public key file") << QStringLiteral("<a>.pub") << QString();
    QTest::newRow("base64") << QStringLiteral("<a64>") << QString();
    QTest::newRow("base64 with blanks") << QStringLiteral(" <a64>\n") << QString();
    QTest::newRow("secret key file")
        << QStringLiteral("<a>.key")
        << QStringLiteral("\\A<a>\\.key is not a minisign public key\\z");
    QTest::newRow("neither") << QStringLiteral("<a>.missing")
                             << QStringLiteral("\\A'<a>\\.missing' is neither a file nor a "
                                               "minisign public key in base64\\z");
    QTest::newRow("folder") << QStringLiteral("<dir>")
                            << QStringLiteral(
                                   "\\Acannot read the key <dir>: not a regular file\\z");
    QTest::newRow("empty") << QString() << QStringLiteral("\\Awants a minisign public key");
    const QString otherAlgorithm =
        QStringLiteral(" is not a minisign public key: its algorithm is 0x4544 where minisign's "
                       "Ed25519 keys have 0x4564\\z");
    QTest::newRow("key file of another algorithm")
        << QStringLiteral("<x>.pub") << QStringLiteral("\\A<x>\\.pub") + otherAlgorithm;
    QTest::newRow("key of another algorithm, in base64")
        << QStringLiteral("<x64>") << QStringLiteral("\\A'<x64>'") + otherAlgorithm;
}

void TestSignature::keys()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    ImageSignature::Key key;
    QString why;
    const bool read = ImageSignature::readKey(filled(text, false), &key, &why);
    // An empty pattern in the row means success, so the one column tells both whether the key
    // reads and what is said if it does not.
    QCOMPARE(read, error.isEmpty());
    if (read) {
        QCOMPARE(key.idText(), Minisigner::keyId(keyA));
        // The length of an Ed25519 public key: the algorithm and the id have been split off.
        QCOMPARE(key.publicKey.size(), 32);
    } else {
        QVERIFY2(QRegularExpression(filled(error, true)).match(why).hasMatch(), qPrintable(why));
    }
}

void TestSignature::commentText_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain text") << QByteArray("release 2.4.1") << QStringLiteral("release 2.4.1");
    QTest::newRow("UTF-8 text") << QByteArray("Prüfplatz ✓ \xf0\x9f\x98\x80")
                                << QStringLiteral("Prüfplatz ✓ \U0001F600");
    QTest::newRow("markup, escaped by each page")
        << QByteArray("<b>&amp;") << QStringLiteral("<b>&amp;");
    QTest::newRow("backslash") << QByteArray("a\\x41") << QStringLiteral("a\\\\x41");
    QTest::newRow("newline") << QByteArray("a\nb") << QStringLiteral("a\\nb");
    QTest::newRow("tab") << QByteArray("a\tb") << QStringLiteral("a\\tb");
    QTest::newRow("carriage return") << QByteArray("a\rb") << QStringLiteral("a\\x0db");
    QTest::newRow("escape") << QByteArray("\x1b[2J") << QStringLiteral("\\x1b[2J");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\\x00b");
    QTest::newRow("DEL") << QByteArray("a\x7f b") << QStringLiteral("a\\x7f b");
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b b") << QStringLiteral("a\\xc2\\x9b b");
    QTest::newRow("stray byte") << QByteArray("a\xff b") << QStringLiteral("a\\xff b");
    QTest::newRow("lone continuation bytes")
        << QByteArray("\x80\xbf") << QStringLiteral("\\x80\\xbf");
    QTest::newRow("cut sequence") << QByteArray("a\xe2\x82") << QStringLiteral("a\\xe2\\x82");
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << QStringLiteral("\\xc0\\xaf");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QStringLiteral("\\xed\\xa0\\x80");
    QTest::newRow("beyond U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << QStringLiteral("\\xf4\\x90\\x80\\x80");
}

// The one escape every face shows a comment with: valid UTF-8 text with no
// control character, from which the bytes can be read back; a port name is
// shown by the same rule.
void TestSignature::commentText()
{
    QFETCH(QByteArray, comment);
    QFETCH(QString, shown);
    ImageSignature::Signer signer;
    signer.keyId = Minisigner::keyId(keyA);
    signer.trustedComment = comment;
    QCOMPARE(signer.commentText(), shown);
    QCOMPARE(signer.text(), QStringLiteral("signed by %1: %2").arg(signer.keyId, shown));
    QCOMPARE(unescaped(shown), comment);
    const QString text = QString::fromUtf8(comment);
    if (text.toUtf8() == comment)
        QCOMPARE(printablePortName(text), shown);
}

// The trusted comment is recorded as it was signed: its bytes from the
// JSON line and from the record, put back into the signature file in place
// of its trusted comment, verify with minisign, where the comment read as
// text does not. Its text is escaped on stderr, in the JSON line and in
// the record.
void TestSignature::commentAsSigned()
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fw.vyf"));
    const QString signature = ImageSignature::defaultPath(file);
    const QString rebuilt = folder.filePath(QStringLiteral("rebuilt.minisig"));
    const QString log = folder.filePath(QStringLiteral("results.jsonl"));
    const QString pub = keyA + QStringLiteral(".pub");
    QVERIFY(writeImageFile(file, randomImage(kImageSize, 13)));
    QVERIFY(makeSignature(file, signature, false, Forgery::none, Minisigner::kAwkwardComment));
    QList<QByteArray> lines = readAll(signature).split('\n');
    QCOMPARE(lines.value(kTrustedLine), kTrustedPrefix + Minisigner::kAwkwardComment);
    const auto device = openDevice();
    QVERIFY(device);

    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI),
              {QStringLiteral("--trusted-key"), pub, QStringLiteral("--json"),
               QStringLiteral("--log"), log, QStringLiteral("--port"), device->slavePath(), file});
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, kLongRunMs));
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0, err.constData());
    const QByteArray said = QStringLiteral("%1: signed by %2: %3")
                                .arg(file, Minisigner::keyId(keyA), Minisigner::kAwkwardShown)
                                .toUtf8();
    QVERIFY2(err.split('\n').contains(said), err.constData());
    QVERIFY2(!err.contains('\x1b'), err.constData());

    const QJsonObject summary =
        QJsonDocument::fromJson(cli.readAllStandardOutput().trimmed()).object();
    const QList<QJsonObject> records = logRecords(log);
    QCOMPARE(records.size(), 1);
    for (const QJsonObject &object : {summary, records.constFirst()}) {
        QCOMPARE(object.value(QStringLiteral("trustedComment")).toString(),
                 Minisigner::kAwkwardShown);
        lines[kTrustedLine] =
            kTrustedPrefix +
            QByteArray::fromHex(
                object.value(QStringLiteral("trustedCommentHex")).toString().toLatin1());
        QVERIFY(writeAll(rebuilt, lines.join('\n')));
        QVERIFY(Minisigner::verifies(file, rebuilt, pub));
    }
    lines[kTrustedLine] = kTrustedPrefix + QString::fromUtf8(Minisigner::kAwkwardComment).toUtf8();
    QVERIFY(writeAll(rebuilt, lines.join('\n')));
    QVERIFY(!Minisigner::verifies(file, rebuilt, pub));
}

// An image kept on disk has no bytes in memory to check a legacy signature
// over, and is never read again for it: refused, where minisign (which reads
// the file again) would accept. Its prehash was taken in the one read.
void TestSignature::imageOnDisk()
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fw.vyf"));
    QVERIFY(writeImageFile(file, randomImage(kImageSize, 7)));
    const QString prehashed = folder.filePath(QStringLiteral("prehashed.minisig"));
    const QString legacy = folder.filePath(QStringLiteral("legacy.minisig"));
    QVERIFY(makeSignature(file, prehashed, false, Forgery::none));
    QVERIFY(makeSignature(file, legacy, true, Forgery::none));
    const auto image = take(file, kSmallMemoryLimit);
    QVERIFY(image && !image->inMemory());

    const ImageSignature::Verdict good = ImageSignature::check(*image, prehashed, {trusted(keyA)});
    QVERIFY2(good.ok(), qPrintable(good.problem));
    QCOMPARE(good.signer.trustedComment, kComment.toUtf8());
    const ImageSignature::Verdict refused = ImageSignature::check(*image, legacy, {trusted(keyA)});
    QVERIFY2(refused.refusal == Refusal::legacyTooLarge, qPrintable(refused.problem));
    QVERIFY2(refused.problem.contains(QStringLiteral("legacy signature")),
             qPrintable(refused.problem));
}

void TestSignature::checksTheImageTaken_data()
{
    QTest::addColumn<qint64>("memoryLimit");
    // The verdict must not depend on where the snapshot is kept, so both limits run through the
    // same steps.
    QTest::newRow("image in memory") << ImageSnapshot::kMemoryLimit;
    QTest::newRow("image on disk") << kSmallMemoryLimit;
}

// The image is taken, then a signed release is written over its path before
// the signature is checked: the signature is checked over what was taken
// (and refused), not over the file now on disk (which minisign accepts).
void TestSignature::checksTheImageTaken()
{
    QFETCH(qint64, memoryLimit);
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fw.vyf"));
    const QString signature = ImageSignature::defaultPath(file);
    QVERIFY(writeImageFile(file, randomImage(kImageSize, 3)));
    const auto image = take(file, memoryLimit);
    QVERIFY(image);
    // The order matters: the snapshot holds the image of seed 3, the path now holds that of seed
    // 4, and makeSignature() signs what it finds at the path.
    QVERIFY(writeImageFile(file, randomImage(kImageSize, 4)));
    QVERIFY(makeSignature(file, signature, false, Forgery::none));
    // Shows that the signature and the file on disk do belong together, so the refusal below can
    // only come from the snapshot's older content.
    QVERIFY(Minisigner::verifies(file, signature, keyA + QStringLiteral(".pub")));

    const ImageSignature::Verdict verdict =
        ImageSignature::check(*image, signature, {trusted(keyA)});
    QVERIFY2(verdict.refusal == Refusal::badSignature, qPrintable(verdict.problem));
}

void TestSignature::rewrittenAfterVerified_data()
{
    QTest::addColumn<bool>("inMemory");
    QTest::newRow("image in memory: the verified bytes go") << true;
    QTest::newRow("image on disk: the run fails") << false;
}

// The file is rewritten in place once the device has taken some of it,
// after its image was verified: the device gets the verified bytes or the
// run fails; never some of each.
void TestSignature::rewrittenAfterVerified()
{
    QFETCH(bool, inMemory);
    StationBench bench;
    QVERIFY(bench.make(kRunImageSize));
    QVERIFY(
        makeSignature(bench.file, ImageSignature::defaultPath(bench.file), false, Forgery::none));
    const auto image = take(bench.file, inMemory ? ImageSnapshot::kMemoryLimit : kSmallMemoryLimit);
    QVERIFY(image);
    // The two rows expect opposite outcomes, so the snapshot must really be kept the way the row
    // says.
    QCOMPARE(image->inMemory(), inMemory);
    const ImageSignature::Verdict verdict =
        ImageSignature::check(*image, ImageSignature::defaultPath(bench.file), {trusted(keyA)});
    QVERIFY2(verdict.ok(), qPrintable(verdict.problem));

    const auto device = openDevice();
    QVERIFY(device);
    Station::Settings settings;
    settings.image = image;
    // The signer comes from the verdict and is handed on with the image; the log's record below is
    // expected to repeat it.
    settings.signer = verdict.signer;
    settings.ports = {device->slavePath()};
    settings.logPath = bench.log;
    QString error;
    const std::unique_ptr<Station> station = Station::create(settings, &error);
    QVERIFY2(station, qPrintable(error));
    station->start();
    bool rewritten = false;
    // The condition does the rewriting as well as the waiting. Once the device asks for offset
    // 4096 or beyond, it overwrites the file and sets the flag so that this happens once; a failed
    // attempt is repeated at the next poll.
    QVERIFY(waitUntil(
        [&] {
            if (!rewritten && device->askedOffset() >= kRewriteAt) {
                // ReadWrite does not truncate, so the same file is overwritten in place with as
                // many bytes as it had. Its path and size give nothing away; only the content
                // differs.
                QFile file(bench.file);
                rewritten = file.open(QIODevice::ReadWrite) &&
                            file.write(randomImage(kRunImageSize, 1234)) == kRunImageSize;
            }
            return station->isDone();
        },
        kLongRunMs));
    // Without this the test could pass on a run that ended before the file was touched.
    QVERIFY(rewritten);

    // The expected bytes come from the bench's own copy of the content, not from the file, which
    // by now holds something else. They are padded because the device receives whole packets.
    const QByteArray verified = paddedImage(bench.content);
    const QList<QJsonObject> records = logRecords(bench.log);
    QCOMPARE(records.size(), 1);
    const QJsonObject record = records.constFirst();
    // The signer is recorded whatever the outcome, so these two checks stand before the rows part.
    QCOMPARE(record.value(QStringLiteral("keyId")).toString(), Minisigner::keyId(keyA));
    QCOMPARE(record.value(QStringLiteral("trustedComment")).toString(), kComment);
    if (inMemory) {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QVERIFY(device->endReplied());
        QVERIFY(device->image() == verified);
    } else {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("file-error"));
        // A failed run must not be closed as if it were complete: the device has not answered an
        // end of transfer.
        QVERIFY(!device->endReplied());
        QVERIFY(device->image().size() >= kRewriteAt);
        // What the device did get is an unbroken start of the verified image, at least 4096 bytes
        // of it, with nothing from the rewritten file mixed in.
        QVERIFY(verified.startsWith(device->image()));
    }
}

void TestSignature::commandLine_data()
{
    // The exit statuses the rows expect are 0 for an updated board, 3 when the image or its
    // signature is refused and 2 when the options themselves are wrong.
    QTest::addColumn<Forgery>("forgery");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("signer"); // a, b, or empty: nothing is sent
    QTest::addColumn<QString>("diagnostic");
    const QString a = QStringLiteral("<a>.pub");
    const QString trustA = QStringLiteral("--trusted-key");
    // Anchored at the start, so the refusal must be the first thing on standard error. Rows that
    // also end in \z allow nothing after it.
    const QString cannot = QStringLiteral("\\Avorbyupdate-cli: cannot use <file>: ");
    QTest::newRow("prehashed, key file")
        << Forgery::none << false << QStringList{trustA, a} << 0 << QStringLiteral("a")
        << QStringLiteral("\\A<file>: signed by <idA>: ") + kComment + QStringLiteral("\\n");
    QTest::newRow("legacy, key in base64")
        << Forgery::none << true << QStringList{trustA, QStringLiteral("<a64>")} << 0
        << QStringLiteral("a") << QString();
    // The option may be given more than once, and a signature by any one of the keys is enough.
    // The record must then name key B, the one that signed.
    QTest::newRow("two keys, signed with the second")
        << Forgery::otherKey << false << QStringList{trustA, a, trustA, QStringLiteral("<b>.pub")}
        << 0 << QStringLiteral("b") << QString();
    QTest::newRow("pin and key both hold")
        << Forgery::none << false
        << QStringList{trustA, a, QStringLiteral("--expect-sha256"), QStringLiteral("<fileSha>")}
        << 0 << QStringLiteral("a") << QString();
    QTest::newRow("signature named")
        << Forgery::none << false
        << QStringList{trustA, a, QStringLiteral("--signature"), QStringLiteral("<sig>")} << 0
        << QStringLiteral("a") << QString();
    // A good signature does lie at the default path, since the row's forgery is none. A name given
    // on the command line must not fall back to it.
    QTest::newRow("no signature")
        << Forgery::none << false
        << QStringList{trustA, a, QStringLiteral("--signature"), QStringLiteral("<sig>.gone")} << 3
        << QString() << cannot + QStringLiteral("no signature: <sig>\\.gone does not exist");
    QTest::newRow("malformed") << Forgery::notBase64 << false << QStringList{trustA, a} << 3
                               << QString()
                               << cannot + QStringLiteral("the signature <sig> is malformed: its "
                                                          "second line is not a signature");
    QTest::newRow("key not trusted")
        << Forgery::otherKey << false << QStringList{trustA, a} << 3 << QString()
        << cannot + QStringLiteral("<sig> is signed with key <idB>, which is not a trusted key "
                                   "\\(trusted: <idA>\\)\\n\\z");
    QTest::newRow("image changed after signing")
        << Forgery::imageChanged << false << QStringList{trustA, a} << 3 << QString()
        << cannot + QStringLiteral("the signature <sig> does not verify with key <idA>: the "
                                   "image is not the one that was signed\\n\\z");
    QTest::newRow("trusted comment changed")
        << Forgery::commentChanged << true << QStringList{trustA, a} << 3 << QString()
        << cannot + QStringLiteral("the trusted comment in <sig> does not verify with key "
                                   "<idA>: it was altered after signing\\n\\z");
    QTest::newRow("another file's signature")
        << Forgery::otherFile << false << QStringList{trustA, a} << 3 << QString()
        << cannot + QStringLiteral("the signature <sig> does not verify");
    // The signature holds but the pin does not; the row after it is the reverse. Together they
    // show that neither check stands in for the other. The pattern's a{64} matches the 64 letters
    // given as the pin.
    QTest::newRow("key right, pin wrong")
        << Forgery::none << false
        << QStringList{trustA, a, QStringLiteral("--expect-sha256"), QString(64, QLatin1Char('a'))}
        << 3 << QString() << cannot + QStringLiteral("the pinned SHA-256 a{64} is neither");
    QTest::newRow("pin right, key wrong")
        << Forgery::otherKey << false
        << QStringList{trustA, a, QStringLiteral("--expect-sha256"), QStringLiteral("<fileSha>")}
        << 3 << QString() << cannot + QStringLiteral("<sig> is signed with key <idB>");
    QTest::newRow("not a key") << Forgery::none << false
                               << QStringList{trustA, QStringLiteral("<a>.key")} << 2 << QString()
                               << QStringLiteral("\\Avorbyupdate-cli: --trusted-key: <a>\\.key is "
                                                 "not a minisign public key\\nTry");
    QTest::newRow("signature without a key")
        << Forgery::none << false
        << QStringList{QStringLiteral("--signature"), QStringLiteral("<sig>")} << 2 << QString()
        << QStringLiteral("\\Avorbyupdate-cli: --signature wants --trusted-key");
}

// vorbyupdate-cli as a script runs it: the result, what the device got, and
// the key id and trusted comment in the JSON line and the log's record.
void TestSignature::commandLine()
{
    QFETCH(Forgery, forgery);
    QFETCH(bool, legacy);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, signer);
    QFETCH(QString, diagnostic);
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fw.vyf"));
    const QString signature = ImageSignature::defaultPath(file);
    const QString log = folder.filePath(QStringLiteral("results.jsonl"));
    // Kept in memory for the hash and for the comparison with what the device got. It is the
    // content before any forgery, so <fileSha> would not fit a row that changes the image.
    const QByteArray content = randomImage(kImageSize, 11);
    QVERIFY(writeImageFile(file, content));
    QVERIFY(makeSignature(file, signature, legacy, forgery));
    const auto device = openDevice();
    QVERIFY(device);

    QStringList args;
    // The placeholders can be filled only now, as the row's folder did not exist when the table
    // was built. No escaping: these are arguments, not patterns.
    for (const QString &option : std::as_const(options))
        args << filled(option, false, {file, signature, sha256Hex(content)});
    args << QStringLiteral("--json") << QStringLiteral("--log") << log << QStringLiteral("--port")
         << device->slavePath() << file;
    QProcess cli;
    cli.start(QStringLiteral(VORBY_CLI), args);
    QVERIFY2(cli.waitForStarted(), qPrintable(cli.errorString()));
    QVERIFY(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, kLongRunMs));
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == status,
             qPrintable(QStringLiteral("exit %1: %2").arg(cli.exitCode()).arg(err)));
    // The hash is left out here because no diagnostic uses <fileSha>; one that did would get an
    // empty string in its place.
    if (!diagnostic.isEmpty())
        QVERIFY2(QRegularExpression(filled(diagnostic, true, {file, signature, QString()}))
                     .match(err)
                     .hasMatch(),
                 qPrintable(diagnostic + QStringLiteral(" not matched by\n") + err));

    if (signer.isEmpty()) {
        // Refused before any port was opened.
        QTest::qWait(vorby::kProbeIntervalMs);
        // The wait of one probe interval gives a frame sent just before the exit time to show up;
        // counting at once could miss it.
        QCOMPARE(device->frameCount(), 0);
        // Either is right for a refusal: no log at all, or one without a record.
        QVERIFY(!QFile::exists(log) || logRecords(log).isEmpty());
        return;
    }
    QVERIFY(device->endReplied());
    QVERIFY(device->image() == paddedImage(content));
    const QString keyId = Minisigner::keyId(signer == QLatin1String("a") ? keyA : keyB);
    // Standard output must be one JSON object and nothing else. Any other text makes the parse
    // fail, and the empty object it gives fails the checks below.
    const QJsonObject summary =
        QJsonDocument::fromJson(cli.readAllStandardOutput().trimmed()).object();
    const QList<QJsonObject> records = logRecords(log);
    QCOMPARE(records.size(), 1);
    // The summary and the log's record must agree, so a script may read either.
    for (const QJsonObject &object : {summary, records.constFirst()}) {
        QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
        QCOMPARE(object.value(QStringLiteral("keyId")).toString(), keyId);
        QCOMPARE(object.value(QStringLiteral("trustedComment")).toString(), kComment);
    }
}

void TestSignature::window_data()
{
    QTest::addColumn<Forgery>("forgery");
    QTest::addColumn<QString>("refusal"); // empty: the board is updated
    QTest::newRow("signed") << Forgery::none << QString();
    QTest::newRow("trusted comment changed")
        << Forgery::commentChanged
        << QStringLiteral("Cannot use <file>: the trusted comment in <file>.minisig does not "
                          "verify with key <idA>: it was altered after signing. Nothing was "
                          "started.");
    QTest::newRow("empty signature") << Forgery::empty
                                     << QStringLiteral("Cannot use <file>: the signature "
                                                       "<file>.minisig is malformed: it is empty. "
                                                       "Nothing was started.");
}

// The station window with a trusted key: the set-up line says who signed
// the image, a refusal shows where the pin's does and reaches no device,
// and the key is kept for the next start.
void TestSignature::window()
{
    QFETCH(Forgery, forgery);
    QFETCH(QString, refusal);
    const auto forget = qScopeGuard([] { QSettings().remove(QStringLiteral("setup")); });
    StationBench bench;
    QVERIFY(bench.make(kImageSize));
    QVERIFY(makeSignature(bench.file, ImageSignature::defaultPath(bench.file), false, forgery,
                          Minisigner::kAwkwardComment));
    const auto device = openDevice();
    QVERIFY(device);
    {
        StationWindow window;
        window.setFile(bench.file);
        window.setPorts({device->slavePath()});
        window.setLogFile(bench.log);
        window.setTrustedKeys({keyA + QStringLiteral(".pub")});
        window.show();
        window.start();
        const auto *message = window.findChild<QLabel *>(QStringLiteral("message"));
        if (!refusal.isEmpty()) {
            refusal.replace(QStringLiteral("<file>"), bench.file)
                .replace(QStringLiteral("<idA>"), Minisigner::keyId(keyA));
            QVERIFY2(waitUntil([&] { return message->text() == refusal; }),
                     qPrintable(message->text()));
            QVERIFY(!window.currentStation());
            QTest::qWait(vorby::kProbeIntervalMs);
            QCOMPARE(device->frameCount(), 0);
            return;
        }
        QVERIFY(
            waitUntil([&] { return window.currentStation() && !window.isRunning(); }, kLongRunMs));
        QVERIFY(device->endReplied());
        QVERIFY(device->image() == paddedImage(bench.content));
        const QList<QJsonObject> records = logRecords(bench.log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value(QStringLiteral("keyId")).toString(),
                 Minisigner::keyId(keyA));
    }
    // The key is kept; the run line says who signed the image while the
    // station runs (a device that never answers keeps it running), the
    // comment escaped.
    DeviceFaults silent;
    silent.silenceAfter = 0;
    const auto quiet = openDevice(silent);
    QVERIFY(quiet);
    StationWindow again;
    QCOMPARE(again.findChild<QLineEdit *>(QStringLiteral("trustedKeys"))->text(),
             keyA + QStringLiteral(".pub"));
    again.setFile(bench.file);
    again.setPorts({quiet->slavePath()});
    again.setLogFile(bench.log);
    again.show();
    QVERIFY(again.start());
    const auto *runLine = again.findChild<QLabel *>(QStringLiteral("runSummary"));
    const QString shown =
        QStringLiteral("signed by %1: %2").arg(Minisigner::keyId(keyA), Minisigner::kAwkwardShown);
    QVERIFY2(waitUntil([&] { return runLine->text().contains(shown); }),
             qPrintable(runLine->text()));
    again.stop();
    QVERIFY(waitUntil([&] { return !again.isRunning(); }));
}

// Supplies main() with the application object that the window test needs. The moc file is included
// after it because the test class, with its Q_OBJECT, is defined in this source and not in a
// header.
QTEST_MAIN(TestSignature)
#include "tst_signature.moc"
