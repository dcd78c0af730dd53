/*
 * Constructing one object generates P-256 keys, builds its certificates in memory with OpenSSL and
 * writes the CA certificate as PEM into a temporary folder. NewCertificate fills in, extends and
 * signs each certificate; with a null issuer the certificate names itself as issuer, so the
 * signing key passed must be its own. The CA has to be made first, because its name and key go
 * into the certificates it signs. The object owns the keys and certificates.
 */
#pragma once

// Certificates made at test time: a test CA, a server certificate for
// 127.0.0.1 and localhost signed by it, one that has expired, one for another
// host, and a self-signed one nobody trusts.

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

// Makes unique_ptr release the key through OpenSSL; these objects are opaque and reference
// counted, so a plain delete would not do.
struct EvpKeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using CertificatePtr = std::unique_ptr<X509, X509Free>;

class TestCertificates {
public:
    TestCertificates() {
        caKey = NewKey();
        ca = NewCertificate("Lekmora Test CA", caKey.get(), nullptr, caKey.get(), true, 1);
        serverKey = NewKey();
        server = NewCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false, 1);
        strangerKey = NewKey();
        stranger =
            NewCertificate("127.0.0.1", strangerKey.get(), nullptr, strangerKey.get(), false, 1);
        // Uses the same key and issuer as the valid server certificate, so only the dates can make
        // a client refuse it.
        expired = NewCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false, -1);
        otherHost = NewCertificate("other.example", serverKey.get(), ca.get(), caKey.get(), false,
                                   1, "DNS:other.example");
        caFile = folder.filePath(QStringLiteral("ca.pem"));
        FILE *out = std::fopen(caFile.toLocal8Bit().constData(), "w");
        if (!out || PEM_write_X509(out, ca.get()) != 1)
            throw std::runtime_error("cannot write the test CA");
        std::fclose(out);
    }

    // Removes itself and ca.pem on destruction, so the object must outlive whatever still reads
    // caFile.
    QTemporaryDir folder;
    KeyPtr caKey, serverKey, strangerKey;
    CertificatePtr ca, server, stranger, expired, otherHost;
    QString caFile;

private:
    static KeyPtr NewKey() {
        KeyPtr key(EVP_EC_gen("P-256"));
        if (!key)
            throw std::runtime_error("cannot make a key");
        return key;
    }

    // validDays < 0 makes a certificate that expired yesterday.
    static CertificatePtr NewCertificate(const char *commonName, EVP_PKEY *key, X509 *issuer,
                                         EVP_PKEY *issuerKey, bool isCa, int validDays,
                                         const char *names = "IP:127.0.0.1,DNS:localhost") {
        // Shared by all objects in the process, so the CA name never gets the same serial number
        // twice.
        static long serial = 1;
        CertificatePtr certificate(X509_new());
        // The field counts from zero: 2 means X.509 v3, which the extensions below require.
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
        // With validDays 1 the certificate runs from an hour ago to 24 hours ahead; the early
        // start tolerates small clock differences. Otherwise it ran from 48 to 24 hours ago,
        // whatever the number.
        if (validDays > 0) {
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * validDays);
        } else {
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -2 * 86400L);
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -86400L);
        }
        X509_set_pubkey(certificate.get(), key);
        X509_NAME *name = X509_get_subject_name(certificate.get());
        // The name belongs to the certificate, so this edits it in place. It must come before the
        // issuer is set, as a self-signed certificate copies this name.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr,
                       nullptr, 0);
        const auto add = [&](int nid, const char *value) {
            X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            // The certificate stores its own copy, hence the free right after.
            X509_add_ext(certificate.get(), extension, -1);
            X509_EXTENSION_free(extension);
        };
        if (isCa) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_subject_alt_name, names);
            add(NID_ext_key_usage, "serverAuth");
        }
        // Comes last because the signature covers all fields and extensions set above.
        X509_sign(certificate.get(), issuerKey, EVP_sha256());
        return certificate;
    }
};
