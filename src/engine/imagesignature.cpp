/*
 * Checks an image's minisign signature against a list of keys. readKey() makes a key from a file
 * or from base64 text; check() reads the signature file and passes its bytes to checkText(), which
 * parses the four lines, picks keys by id, verifies the image and then the trusted comment. The
 * first step that fails ends the check with a Refusal and a sentence saying why. Prehash computes
 * the hash that the default signature form covers, taking the data piece by piece. Key and
 * signature files go through the same reader, line splitter and base64 decoder.
 */
#include "imagesignature.h"

#include "firmwarefile.h"
#include "imagesnapshot.h"
#include "printabletext.h"

#include <QFileInfo>
#include <QStringList>

#include <sodium.h>

namespace {

const QByteArray kUntrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrustedPrefix = QByteArrayLiteral("trusted comment: ");
// "Ed" marks both a key and a legacy signature; a prehashed signature differs from the legacy one
// only by its capital D, so the comparison must keep case.
const QByteArray kKeyAlgorithm = QByteArrayLiteral("Ed");
const QByteArray kPrehashedAlgorithm = QByteArrayLiteral("ED");
const QByteArray kLegacyAlgorithm = QByteArrayLiteral("Ed");
constexpr qsizetype kAlgorithmBytes = 2;
constexpr qsizetype kKeyIdBytes = 8;
// Decoded sizes: a key is 2 + 8 + 32 = 42 bytes, a signature 2 + 8 + 64 = 74.
constexpr qsizetype kKeyBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype kSignatureBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;
constexpr int kSignatureLines = 4;
constexpr int kHexBase = 16;
constexpr int kBitsPerByte = 8;

static_assert(ImageSignature::Prehash::kBytes == crypto_generichash_BYTES_MAX,
              "minisign prehashes with BLAKE2b-512");

// sodium_init() is safe to call from any thread, any number of times; it
// picks the fastest implementations of this processor.
bool cryptoReady()
{
    // sodium_init() returns 1 when the library was already initialised, so only a negative value
    // is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a minisign file, a "\r" before each "\n" dropped as minisign does.
QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // A final newline leaves an empty last piece: "a\nb\n" splits into three, and two remain.
    // Blank lines further up stay and count as lines.
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// The bytes in base64 line, exactly size of them; false when it is not that.
bool decoded(const QByteArray &line, qsizetype size, QByteArray *out)
{
    // Blanks around the text are tolerated, but a bad character inside it aborts the decoding
    // instead of being skipped.
    const QByteArray::FromBase64Result result = QByteArray::fromBase64Encoding(
        line.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != size)
        return false;
    *out = result.decoded;
    return true;
}

quint64 littleEndian64(const char *bytes)
{
    quint64 value = 0;
    // Goes from the last byte to the first, so the first ends up lowest: 01 02 followed by six
    // zero bytes gives 0x0201.
    for (int i = kKeyIdBytes - 1; i >= 0; --i)
        value = (value << kBitsPerByte) | quint8(bytes[i]);
    return value;
}

bool verifies(QByteArrayView signature, QByteArrayView message, const QByteArray &publicKey)
{
    // libsodium reads 64 bytes of signature and 32 of key without being told their sizes; the
    // callers must pass buffers of those lengths.
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.data()),
               reinterpret_cast<const unsigned char *>(message.data()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

// A small file of text (a key, a signature) read the way an image is opened:
// never waiting on a pipe, refusing what is not a regular file. Empty
// *content with no *why: the file is empty.
bool readSmall(const QString &path, QByteArray *content, FirmwareFile::Problem *problem,
               QString *why)
{
    FirmwareFile file;
    *problem = file.open(path);
    // open() says vacant for a missing file and for an empty one; only the empty one counts as
    // read.
    if (*problem == FirmwareFile::Problem::vacant && QFileInfo::exists(path)) {
        content->clear();
        return true;
    }
    if (*problem == FirmwareFile::Problem::cannotOpen)
        *why = file.errorString();
    if (*problem != FirmwareFile::Problem::none)
        return false;
    // Checked before the buffer is sized, so a huge file costs no memory. *problem stays none
    // here, and *why carries the reason.
    if (file.size() > ImageSignature::kMaxFileBytes) {
        *why = QStringLiteral("%1 bytes, larger than such a file can be").arg(file.size());
        return false;
    }
    content->resize(file.size());
    FileFault unread;
    const qint64 got = file.readAt(0, content->data(), file.size(), &unread);
    if (got < 0) {
        *why = unread.systemText;
        return false;
    }
    // The file may have shrunk since open() measured it; only the bytes really read are kept.
    content->truncate(got);
    return true;
}

} // namespace

// Holds libsodium's running hash; defined here, so its type is needed in this file alone.
struct ImageSignature::Prehash::State
{
    crypto_generichash_state hash;
};

ImageSignature::Prehash::Prehash() : state(std::make_unique<State>())
{
    cryptoReady();
    // No key is given, so this is the plain hash. The length set here must be the one result()
    // asks for.
    crypto_generichash_init(&state->hash, nullptr, 0, kBytes);
}

// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it.
ImageSignature::Prehash::~Prehash() = default;

void ImageSignature::Prehash::addData(QByteArrayView bytes)
{
    crypto_generichash_update(&state->hash, reinterpret_cast<const unsigned char *>(bytes.data()),
                              static_cast<unsigned long long>(bytes.size()));
}

QByteArray ImageSignature::Prehash::result()
{
    QByteArray out(kBytes, Qt::Uninitialized);
    // Finalising ends the hash state: result() is for one call, after the last addData().
    crypto_generichash_final(&state->hash, reinterpret_cast<unsigned char *>(out.data()), kBytes);
    return out;
}

QString ImageSignature::Signer::commentText() const
{
    // The comment is kept as the raw bytes of the signature file, so it is made printable before
    // it is shown.
    return printableText(trustedComment);
}

QString ImageSignature::Signer::text() const
{
    return QStringLiteral("signed by %1: %2").arg(keyId, commentText());
}

QString ImageSignature::keyIdText(quint64 id)
{
    // Leading zeros are not written: an id of 0x00A1 reads "A1".
    return QString::number(id, kHexBase).toUpper();
}

QString ImageSignature::defaultPath(const QString &imagePath)
{
    return imagePath + QStringLiteral(".minisig");
}

bool ImageSignature::readKey(const QString &text, Key *key, QString *why)
{
    if (text.trimmed().isEmpty()) {
        *why = QStringLiteral("wants a minisign public key file or a public key in base64");
        return false;
    }
    QByteArray line = text.toUtf8();
    // An existing path wins: text is taken as base64 only when no file has that name.
    const bool isFile = QFileInfo::exists(text);
    if (isFile) {
        QByteArray content;
        FirmwareFile::Problem problem = FirmwareFile::Problem::none;
        QString reason;
        if (!readSmall(text, &content, &problem, &reason)) {
            *why = QStringLiteral("cannot read the key %1: %2")
                       .arg(text, reason.isEmpty() ? QStringLiteral("not a regular file") : reason);
            return false;
        }
        // minisign writes an untrusted comment, then the key.
        line.clear();
        // The first line that is neither blank nor an untrusted comment is the key; whatever
        // follows it is ignored.
        for (const QByteArray &l : linesOf(content)) {
            if (!l.startsWith(kUntrustedPrefix) && !l.trimmed().isEmpty()) {
                line = l;
                break;
            }
        }
    }
    QByteArray bytes;
    if (!decoded(line, kKeyBytes, &bytes)) {
        *why = isFile ? QStringLiteral("%1 is not a minisign public key").arg(text)
                      : QStringLiteral("'%1' is neither a file nor a minisign public key in "
                                       "base64")
                            .arg(text);
        return false;
    }
    // A key of the right size is still no Ed25519 key unless it says so:
    // its signatures would be checked with the wrong algorithm.
    const QByteArray algorithm = bytes.left(kAlgorithmBytes);
    if (algorithm != kKeyAlgorithm) {
        *why = QStringLiteral("%1 is not a minisign public key: its algorithm is 0x%2 where "
                              "minisign's Ed25519 keys have 0x%3")
                   .arg(isFile ? text : QStringLiteral("'%1'").arg(text),
                        QString::fromLatin1(algorithm.toHex()),
                        QString::fromLatin1(kKeyAlgorithm.toHex()));
        return false;
    }
    // Bytes 0-1 are the algorithm, 2-9 the id and 10-41 the key itself. *key is written only after
    // every check, so a refused text leaves it as it was.
    key->id = littleEndian64(bytes.constData() + kAlgorithmBytes);
    key->publicKey = bytes.mid(kAlgorithmBytes + kKeyIdBytes);
    return true;
}

ImageSignature::Verdict ImageSignature::refused(Refusal refusal, const QString &problem)
{
    Verdict verdict;
    verdict.refusal = refusal;
    verdict.problem = problem;
    return verdict;
}

ImageSignature::Verdict ImageSignature::check(const ImageSnapshot &image,
                                              const QString &signaturePath, const QList<Key> &keys)
{
    QByteArray content;
    FirmwareFile::Problem problem = FirmwareFile::Problem::none;
    QString why;
    if (readSmall(signaturePath, &content, &problem, &why))
        return content.isEmpty()
                   ? refused(Refusal::malformed,
                             QStringLiteral("the signature %1 is malformed: it is empty")
                                 .arg(signaturePath))
                   : checkText(image, content, signaturePath, keys);
    if (problem == FirmwareFile::Problem::vacant)
        return refused(Refusal::noSignature,
                       QStringLiteral("no signature: %1 does not exist, and only a signed image "
                                      "is sent while a key is trusted")
                           .arg(signaturePath));
    // An oversized file arrives either as none, with readSmall()'s byte count in why, or as
    // tooLarge from open(), with why empty.
    if (problem == FirmwareFile::Problem::none || problem == FirmwareFile::Problem::tooLarge)
        return refused(
            Refusal::malformed,
            QStringLiteral("the signature %1 is malformed: %2")
                .arg(signaturePath,
                     why.isEmpty() ? QStringLiteral("larger than a signature can be") : why));
    return refused(
        Refusal::unreadable,
        QStringLiteral("cannot read the signature %1: %2")
            .arg(signaturePath, why.isEmpty() ? QStringLiteral("not a regular file") : why));
}

ImageSignature::Verdict ImageSignature::checkText(const ImageSnapshot &image,
                                                  const QByteArray &signature, const QString &name,
                                                  const QList<Key> &keys)
{
    // Needed before any verification; a library that cannot start refuses the image instead of
    // skipping the check.
    if (!cryptoReady())
        return refused(Refusal::noCrypto, QStringLiteral("libsodium cannot be initialised"));
    const auto malformed = [&name](const QString &what) {
        return refused(Refusal::malformed,
                       QStringLiteral("the signature %1 is malformed: %2").arg(name, what));
    };
    // Exactly four lines (blank ones at the end aside). minisign itself
    // reads four and ignores the rest; a station refuses a fifth, as nothing
    // in it is signed, yet a reader could take it for part of the comment.
    const QList<QByteArray> lines = linesOf(signature);
    if (lines.size() != kSignatureLines)
        return malformed(QStringLiteral("%1 lines where minisign writes %2")
                             .arg(lines.size())
                             .arg(kSignatureLines));
    if (!lines.at(0).startsWith(kUntrustedPrefix))
        return malformed(QStringLiteral("its first line is not an untrusted comment"));
    QByteArray signed_;
    if (!decoded(lines.at(1), kSignatureBytes, &signed_))
        return malformed(QStringLiteral("its second line is not a signature in base64"));
    const QByteArray algorithm = signed_.left(kAlgorithmBytes);
    const bool prehashed = algorithm == kPrehashedAlgorithm;
    if (!prehashed && algorithm != kLegacyAlgorithm)
        return malformed(QStringLiteral("unknown signature algorithm (0x%1)")
                             .arg(QString::fromLatin1(algorithm.toHex())));
    if (!lines.at(2).startsWith(kTrustedPrefix))
        return malformed(QStringLiteral("its third line is not a trusted comment"));
    // Taken byte for byte without its prefix, because the global signature covers exactly these
    // bytes.
    const QByteArray comment = lines.at(2).mid(kTrustedPrefix.size());
    QByteArray global;
    if (!decoded(lines.at(3), crypto_sign_BYTES, &global))
        return malformed(QStringLiteral("its fourth line is not a global signature in base64"));

    // The id only selects keys and proves nothing by itself. Two keys may carry the same id, so
    // all matches are collected and tried below.
    const quint64 keyId = littleEndian64(signed_.constData() + kAlgorithmBytes);
    QList<Key> candidates;
    QStringList trusted;
    for (const Key &key : keys) {
        trusted << key.idText();
        if (key.id == keyId)
            candidates << key;
    }
    if (candidates.isEmpty())
        return refused(Refusal::unknownKey,
                       QStringLiteral("%1 is signed with key %2, which is not a trusted key "
                                      "(trusted: %3)")
                           .arg(name, keyIdText(keyId), trusted.join(QStringLiteral(", "))));
    // A legacy signature covers the file's whole content, which must then be in memory; a
    // prehashed one needs only the hash, whatever the image's size. The shift by 20 turns bytes
    // into MiB for the message.
    if (!prehashed && !image.inMemory())
        return refused(Refusal::legacyTooLarge,
                       QStringLiteral("%1 is a legacy signature, which is checked only for images "
                                      "of up to %2 MiB; sign with minisign's default form")
                           .arg(name)
                           .arg(ImageSnapshot::kMemoryLimit >> 20));
    const QByteArrayView message =
        prehashed ? QByteArrayView(image.prehash()) : QByteArrayView(image.fileBytes());
    // Bytes 10 to 73 of the decoded line: what follows the algorithm and the id.
    const QByteArrayView sig =
        QByteArrayView(signed_).sliced(kAlgorithmBytes + kKeyIdBytes, crypto_sign_BYTES);
    const Key *signer = nullptr;
    for (const Key &key : std::as_const(candidates)) {
        if (verifies(sig, message, key.publicKey)) {
            signer = &key;
            break;
        }
    }
    // No candidate fits, so the bytes differ from those signed, or a key merely shares the id.
    if (!signer)
        return refused(Refusal::badSignature,
                       QStringLiteral("the signature %1 does not verify with key %2: the image "
                                      "is not the one that was signed")
                           .arg(name, keyIdText(keyId)));
    // The global signature covers the 64 signature bytes followed by the comment, 84 bytes for a
    // comment of 20. This ties the comment to this one signature, and it must come from the same
    // key that verified the image.
    if (!verifies(global, sig.toByteArray() + comment, signer->publicKey))
        return refused(Refusal::badGlobal,
                       QStringLiteral("the trusted comment in %1 does not verify with key %2: it "
                                      "was altered after signing")
                           .arg(name, keyIdText(keyId)));
    // Reached only when both signatures verify, so the signer's comment is not handed out before
    // it has been checked.
    Verdict verdict;
    verdict.signer.keyId = signer->idText();
    verdict.signer.trustedComment = comment;
    verdict.prehashed = prehashed;
    return verdict;
}
