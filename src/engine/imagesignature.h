// Who made an image: its minisign signature, checked with libsodium against
// the keys a station trusts. The signature is checked over the image as it
// was taken (ImageSnapshot), the very bytes every device of the run gets,
// never over the file read again: a file rewritten after it was taken is
// caught by the snapshot, not by a second look at the path.
//
// minisign's format: a public key is "Ed", an 8-byte key id and the 32-byte
// Ed25519 key, in base64 under an untrusted comment line. A signature file
// holds four lines: an untrusted comment; "ED" (the file's BLAKE2b-512
// signed: minisign's default) or "Ed" (the file itself signed: the legacy
// form), the key id and the 64-byte signature, in base64; the trusted
// comment; and the global signature over the signature and the trusted
// comment, in base64. Only a signature whose key id a trusted key has, whose
// signature and global signature both verify, lets an image through; the
// trusted comment (say "release 2.4.1 for board rev C") is then as
// trustworthy as the image and is recorded with every board.
//
// All the cryptography is libsodium's: Ed25519 (crypto_sign_verify_detached)
// and BLAKE2b-512 (crypto_generichash).
#ifndef IMAGESIGNATURE_H
#define IMAGESIGNATURE_H

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>

class ImageSnapshot;

class ImageSignature
{
public:
    // Larger files are neither signatures nor public keys (minisign's
    // comments are at most a few kilobytes).
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    // A key a station trusts.
    struct Key
    {
        quint64 id = 0;       // as minisign stores it: little-endian
        QByteArray publicKey; // 32 bytes

        // The key id as minisign prints it ("minisign public key 6A8827622196312F").
        QString idText() const { return keyIdText(id); }
    };

    // What a verified signature says: which key signed the image, and the
    // trusted comment signed with it. Empty when no key is trusted.
    struct Signer
    {
        QString keyId;
        // The comment's bytes exactly as signed: minisign signs bytes, not
        // text, and an audit checks them against the signature again.
        QByteArray trustedComment;
        bool isEmpty() const { return keyId.isEmpty(); }
        // The comment as every face shows it (printableText): the signer's
        // bytes, yet shown to people, so that no control byte in it moves a
        // terminal's cursor or reaches a page.
        QString commentText() const;
        // "signed by <key id>: <comment text>", on one line whatever the
        // comment holds: what the faces show.
        QString text() const;
    };

    // Why an image is refused, or none.
    enum class Refusal
    {
        none,
        noSignature,    // the signature file does not exist
        unreadable,     // it cannot be read (not a regular file, no permission...)
        malformed,      // it is not a minisign signature
        unknownKey,     // signed with a key no trusted key has
        badSignature,   // the signature does not verify over the image taken
        badGlobal,      // the trusted comment does not verify: altered after signing
        legacyTooLarge, // a legacy signature over an image not held in memory
        noCrypto        // libsodium could not be initialised
    };

    struct Verdict
    {
        Refusal refusal = Refusal::none;
        QString problem;        // in words, naming the signature file; empty when verified
        Signer signer;          // when verified
        bool prehashed = false; // the signature was minisign's default (ED) form
        bool ok() const { return refusal == Refusal::none; }
    };

    // BLAKE2b-512 fed piece by piece: what a prehashed signature signs,
    // taken by the image's loader in the one pass that reads the file.
    class Prehash
    {
    public:
        static constexpr int kBytes = 64;
        Prehash();
        ~Prehash();
        Prehash(const Prehash &) = delete;
        Prehash &operator=(const Prehash &) = delete;
        void addData(QByteArrayView bytes);
        QByteArray result();

    private:
        struct State;
        std::unique_ptr<State> state;
    };

    // The key in text: the name of a minisign public key file, or the key
    // itself in base64 (what minisign -P takes, e.g. from the file's second
    // line). False with *why when it is neither.
    static bool readKey(const QString &text, Key *key, QString *why);
    // Upper-case hex without leading zeros, as minisign prints key ids.
    static QString keyIdText(quint64 id);
    // Where the signature of the image at imagePath is looked for unless
    // told: minisign's own default.
    static QString defaultPath(const QString &imagePath);

    // Checks the signature in the file signaturePath against keys, over
    // image. keys must not be empty.
    static Verdict check(const ImageSnapshot &image, const QString &signaturePath,
                         const QList<Key> &keys);
    // The same with the signature file's content; name is how it is named
    // in the words.
    static Verdict checkText(const ImageSnapshot &image, const QByteArray &signature,
                             const QString &name, const QList<Key> &keys);

private:
    static Verdict refused(Refusal refusal, const QString &problem);
};

#endif // IMAGESIGNATURE_H
